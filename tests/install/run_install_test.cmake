# Installs the built library into a fresh prefix, then checks what a user of the prefix meets:
# a consumer built through find_package(TESK) and through pkg-config (found at run time by the
# rpath README shows), the version in every installed place, the installed tool's PNG maps and
# reading, and the installed examples built on their own against the prefix, giving the same output
# as those built in the tree.
file(REMOVE_RECURSE ${WORK_DIR})
set(PREFIX ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

function(expect_equal what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}: '${actual}', expected '${expected}'")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
# The same compiler as the library's build: a sanitized library needs its own compiler's runtimes.
set(configure_options -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build ${configure_options})
if(NOT LAST_OUTPUT MATCHES "TESK_VERSION=([^\n]*)")
  message(FATAL_ERROR "the consumer's configure did not print TESK_VERSION:\n${LAST_OUTPUT}")
endif()
expect_equal("TESK_VERSION from find_package" "${CMAKE_MATCH_1}" "${EXPECTED_VERSION}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
expect_equal("CMake consumer" "${LAST_OUTPUT}" "consumer ok\n")

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/lib/pkgconfig:${PREFIX}/lib/x86_64-linux-gnu/pkgconfig)
run(${PKG_CONFIG} --modversion tesk)
expect_equal("pkg-config --modversion" "${LAST_OUTPUT}" "${EXPECTED_VERSION}\n")
run(${PKG_CONFIG} --variable=libdir tesk)
string(STRIP "${LAST_OUTPUT}" libdir)
run(${PKG_CONFIG} --cflags --libs tesk)
string(STRIP "${LAST_OUTPUT}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX_COMPILER} -std=c++17 -fPIC ${CONSUMER_DIR}/consumer.cpp -o ${WORK_DIR}/consumer-pc ${flags}
    -Wl,-rpath,${libdir})
run(${WORK_DIR}/consumer-pc)
expect_equal("pkg-config consumer" "${LAST_OUTPUT}" "consumer ok\n")

if(TOOL_BUILT)
  run(${PREFIX}/bin/tesk --version)
  expect_equal("installed tesk --version" "${LAST_OUTPUT}" "tesk ${EXPECTED_VERSION}\n")
  # PNG goes through the codecs module, which the installed tool must find in the prefix: it writes
  # the maps the tree's tool writes, and reads them back as the tree's tool does.
  foreach(side installed tree)
    set(tool ${PREFIX}/bin/tesk)
    if(side STREQUAL "tree")
      set(tool ${TREE_TOOL})
    endif()
    run(${tool} maps --spec "Lx(2,8)" --color --out ${WORK_DIR}/maps-${side} ${SAMPLE_PICTURE})
    run(${tool} histogram ${WORK_DIR}/maps-${side}/sample/1-Lx-2.png)
    set(${side}_histogram "${LAST_OUTPUT}")
  endforeach()
  run(${CMAKE_COMMAND} -E compare_files ${WORK_DIR}/maps-installed/sample/1-Lx-2.png
      ${WORK_DIR}/maps-tree/sample/1-Lx-2.png)
  expect_equal("installed tesk histogram of a PNG map" "${installed_histogram}" "${tree_histogram}")
endif()

set(examples ${PREFIX}/share/tesk/examples)
run(${CMAKE_COMMAND} -S ${examples} -B ${WORK_DIR}/examples-build ${configure_options})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples-build)
if(TREE_HISTOGRAM_DEMO)
  run(${TREE_HISTOGRAM_DEMO} ${SAMPLE_PICTURE})
  set(expected "${LAST_OUTPUT}")
  run(${WORK_DIR}/examples-build/histogram_demo ${SAMPLE_PICTURE})
  expect_equal("installed histogram_demo" "${LAST_OUTPUT}" "${expected}")
endif()
if(TREE_CLASSIFY AND NOT EXISTS ${WORK_DIR}/examples-build/classify/classify)
  message(FATAL_ERROR "the installed examples built without classify, though the tree's build has it")
endif()
