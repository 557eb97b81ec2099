# How the shared libraries are named, find each other and are found.

include(GNUInstallDirs)

# Library lookup paths relative to the binary ($ORIGIN), the same in the build
# tree (bin/ and lib/ side by side) as once installed, so that a copied or
# moved tree keeps loading its own host services and never reaches back into
# the build directory.  Executables find the libraries in the sibling library
# folder; the libraries (below) look beside themselves.
if(NOT WIN32 AND NOT APPLE)
  file(RELATIVE_PATH qorv_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${qorv_bin_to_lib}")
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
endif()

# Headers from the source tree while building, from the prefix's include
# folder once installed; both keep the "dtio/dtio.h", "host/qorv_parm.h"
# layout.
function(qorv_public_includes target)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()

# A shipped library: versioned file name and SONAME (libqorv_dtio.so.0 ->
# libqorv_dtio.so.0.1.0), its host services looked up beside it, and the
# namespaced name (qorv::dtio, qorv::file, ...) that the installed package
# gives too.
function(qorv_shared_library target)
  string(REGEX REPLACE "^qorv_" "" short ${target})
  if(NOT WIN32)
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  if(NOT WIN32 AND NOT APPLE)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${short})
  add_library(qorv::${short} ALIAS ${target})
endfunction()
