# A filter author's path: installs the build in BUILD_DIR into a fresh prefix
# under WORK_DIR, builds examples/invert against that prefix alone, with the
# build's C++ compiler, and runs the example's tests.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DCTEST=... \
#         -P cmake/ExampleTest.cmake
foreach(name BUILD_DIR SOURCE_DIR WORK_DIR CXX CTEST)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "ExampleTest.cmake: -D${name}=... is missing")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${WORK_DIR}/install")
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples/invert" -B "${WORK_DIR}/invert"
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/install" "-DCMAKE_CXX_COMPILER=${CXX}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/invert")
run("${CTEST}" --test-dir "${WORK_DIR}/invert" --output-on-failure)
