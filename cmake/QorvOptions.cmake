# Compiler settings shared by every target of the project.

if(QORV_SANITIZE)
  # Applied to everything built here, GoogleTest included.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QORV_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback everywhere; the fuzz program alone links libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QORV_SANITIZE_THREAD)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

# Warnings are errors.  The float results are compared bit for bit, so no
# contraction into fused multiply-adds.
function(qorv_target_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow -ffp-contract=off
    $<$<COMPILE_LANGUAGE:C>:-Wpedantic>)
endfunction()

# The library speaks C at its boundary: no exceptions or RTTI inside.
function(qorv_library_options target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    -fno-strict-aliasing)
endfunction()

# qorv_dtio.dll rather than libqorv_dtio.dll; the import library keeps the
# usual libNAME.dll.a.
function(qorv_windows_dll_names target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()
endfunction()
