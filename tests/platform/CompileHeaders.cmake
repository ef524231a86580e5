# Compiles every header that stands in for a Mac C header on its own, once as C11 and once as
# C++20, with warnings as errors: a C driver may include any one of them first, and alone. With
# BLOCKS_COMPILER (a clang), once more as C11 with blocks, as drivers written for a Mac are built.
# cmake -DINCLUDE_DIR=... -DC_COMPILER=... -DCXX_COMPILER=... [-DBLOCKS_COMPILER=...] -DWORK_DIR=...
#   -P CompileHeaders.cmake
set(_strict -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wstrict-prototypes -Werror -fsyntax-only)
file(GLOB _headers RELATIVE ${INCLUDE_DIR}
  ${INCLUDE_DIR}/*.h ${INCLUDE_DIR}/CoreFoundation/*.h ${INCLUDE_DIR}/CoreAudio/*.h
  ${INCLUDE_DIR}/CoreAudioTypes/*.h ${INCLUDE_DIR}/mach/*.h ${INCLUDE_DIR}/dispatch/*.h
  ${INCLUDE_DIR}/Accelerate/*.h ${INCLUDE_DIR}/vecLib/*.h)
list(LENGTH _headers _count)
if(_count LESS 10)
  message(FATAL_ERROR "only ${_count} headers under ${INCLUDE_DIR}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR})
set(_failed "")
foreach(header ${_headers})
  string(MAKE_C_IDENTIFIER ${header} _stem)
  # Included twice: the second inclusion must be harmless.
  file(WRITE ${WORK_DIR}/${_stem}.c "#include <${header}>\n#include <${header}>\nint korvalen_unit(void);\nint korvalen_unit(void) { return 0; }\n")
  file(WRITE ${WORK_DIR}/${_stem}.cpp "#include <${header}>\n#include <${header}>\nint main() { return 0; }\n")
  set(_pairs "${C_COMPILER}|-std=c11|c" "${CXX_COMPILER}|-std=c++20|cpp")
  if(BLOCKS_COMPILER)
    list(APPEND _pairs "${BLOCKS_COMPILER}|-std=c11 -fblocks|c")
  endif()
  foreach(pair ${_pairs})
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 _compiler)
    list(GET pair 1 _standard)
    list(GET pair 2 _ext)
    separate_arguments(_standard)
    execute_process(
      COMMAND ${_compiler} ${_standard} ${_strict} -I${INCLUDE_DIR} ${WORK_DIR}/${_stem}.${_ext}
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _rc EQUAL 0)
      message("${header} as ${_standard}:\n${_out}")
      list(APPEND _failed "${header} (${_standard})")
    endif()
  endforeach()
endforeach()
if(_failed)
  message(FATAL_ERROR "headers that do not compile on their own: ${_failed}")
endif()
message("${_count} headers compile on their own as C11 and C++20")
