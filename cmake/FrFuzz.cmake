# libFuzzer fuzzers (clang, FR_BUILD_FUZZ=ON).
#
#   fr_add_fuzzer(NAME SOURCES a.cpp ... [LIBRARIES lib ...] [CORPUS dir])
#
# builds the fuzzer and registers two tests, both labelled "fuzz":
#   NAME.replay  runs every input of the corpus once (the regression check);
#   NAME.fuzz    fuzzes for FR_FUZZ_SECONDS seconds (environment at test time, default 20),
#                starting from a copy of the corpus, and keeps any crashing input in
#                <build>/fuzz-artifacts/NAME/.
# The fuzz preset compiles everything with -fsanitize=fuzzer-no-link so that the plug-in's code is
# instrumented for coverage; the fuzzer's own link adds the libFuzzer driver.
include_guard(GLOBAL)

set(FR_RUN_FUZZER ${CMAKE_CURRENT_LIST_DIR}/run-fuzzer.sh)

function(fr_add_fuzzer name)
    cmake_parse_arguments(arg "" "CORPUS" "SOURCES;LIBRARIES" ${ARGN})
    add_executable(${name} ${arg_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(arg_LIBRARIES)
        target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
    endif()
    set(corpus "${arg_CORPUS}")
    if(corpus AND NOT IS_ABSOLUTE "${corpus}")
        set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${corpus})
    endif()
    set(artifacts ${CMAKE_BINARY_DIR}/fuzz-artifacts/${name})
    add_test(NAME ${name}.replay COMMAND ${FR_RUN_FUZZER} replay $<TARGET_FILE:${name}> "${corpus}" ${artifacts})
    add_test(NAME ${name}.fuzz COMMAND ${FR_RUN_FUZZER} fuzz $<TARGET_FILE:${name}> "${corpus}" ${artifacts})
    set_tests_properties(${name}.replay PROPERTIES LABELS "fuzz;fuzz-replay")
    set_tests_properties(${name}.fuzz PROPERTIES LABELS "fuzz;fuzz-run" RUN_SERIAL FALSE)
endfunction()
