# Builds one case of a compile check and judges the compiler's answer:
# case 0 must build; every other case must be refused with EXPECT in the
# compiler's output, so that a case refused for some other reason (a typo,
# a header that moved) fails instead of passing.
#   cmake -DCOMPILER=... -DSOURCE=... -DINCLUDE=... -DCASE=n "-DEXPECT=text" -P expect_refusal.cmake
execute_process(COMMAND ${COMPILER} -std=c++17 -fsyntax-only -DCASE=${CASE} -I${INCLUDE} ${SOURCE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(CASE EQUAL 0)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "case 0 must build, and the compiler said:\n${out}")
  endif()
  return()
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "case ${CASE} built, and must not")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "case ${CASE} was refused, but not with \"${EXPECT}\"; the compiler said:\n${out}")
endif()
