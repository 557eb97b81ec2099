# Reads the library's version from the macros of the public header, so that
# the header, the shared library names and the installed package agree.
# Sets QORV_DTIO_HEADER_VERSION (MAJOR.MINOR.PATCH).
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../dtio/dtio.h" qorv_version_lines
     REGEX "^#define QORV_DTIO_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+")
set(QORV_DTIO_HEADER_VERSION "")
foreach(part MAJOR MINOR PATCH)
  set(value "")
  foreach(line IN LISTS qorv_version_lines)
    if(line MATCHES "^#define QORV_DTIO_VERSION_${part} +([0-9]+)")
      set(value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(value STREQUAL "")
    message(FATAL_ERROR "dtio/dtio.h lacks QORV_DTIO_VERSION_${part}")
  endif()
  list(APPEND QORV_DTIO_HEADER_VERSION ${value})
endforeach()
list(JOIN QORV_DTIO_HEADER_VERSION "." QORV_DTIO_HEADER_VERSION)
