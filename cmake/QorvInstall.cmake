# What `cmake --install` puts under the prefix: the six libraries, the
# public headers, a CMake package (find_package(qorv_dtio) -> qorv::dtio,
# qorv::dtio_set and qorv::file, qorv::mem, qorv::parm, qorv::rand) and
# pkg-config files (qorv_dtio, qorv_dtio_set).  The
# Windows build also packs the prefix into a zip (the `package` target).

include(CMakePackageConfigHelpers)

set(QORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qorv_dtio)

install(TARGETS qorv_dtio qorv_dtio_set qorv_file qorv_mem qorv_parm qorv_rand
  EXPORT qorv_dtioTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES dtio/dtio.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dtio)
install(FILES dtio_set/dtio_set.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dtio_set)
install(FILES host/qorv_export.h host/qorv_file.h host/qorv_mem.h host/qorv_parm.h host/qorv_rand.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/host)

install(EXPORT qorv_dtioTargets
  NAMESPACE qorv::
  FILE qorv_dtioTargets.cmake
  DESTINATION ${QORV_CMAKE_DIR})
configure_package_config_file(cmake/qorv_dtioConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qorv_dtioConfig.cmake
  INSTALL_DESTINATION ${QORV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qorv_dtioConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qorv_dtioConfig.cmake ${PROJECT_BINARY_DIR}/qorv_dtioConfigVersion.cmake
  DESTINATION ${QORV_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so a moved prefix works.
file(RELATIVE_PATH QORV_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QORV_PC_TO_PREFIX "${QORV_PC_TO_PREFIX}")
configure_file(cmake/qorv_dtio.pc.in ${PROJECT_BINARY_DIR}/qorv_dtio.pc @ONLY)
configure_file(cmake/qorv_dtio_set.pc.in ${PROJECT_BINARY_DIR}/qorv_dtio_set.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qorv_dtio.pc ${PROJECT_BINARY_DIR}/qorv_dtio_set.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(QORV_TOP_LEVEL)
  set(CPACK_PACKAGE_NAME qorv_dtio)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR qorv)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Storage and serving of training records")
  if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
endif()
