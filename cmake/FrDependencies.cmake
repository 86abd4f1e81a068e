# Test libraries for every build of the project, included once from the top-level CMakeLists.txt.
#
# Google Test: the system's package on native 64-bit builds. For 32-bit and cross builds the
# system's libraries do not match the target, so Google Test is built from the Debian sources in
# /usr/src/googletest inside the project. Either way the targets GTest::gtest, GTest::gtest_main,
# GTest::gmock and GTest::gmock_main exist afterwards, and a plain find_package(GTest) in any test
# directory finds them.
include_guard(GLOBAL)

list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})

set(FR_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "Google Test sources for 32-bit and cross builds")

function(fr_use_system_gtest result)
    set(${result} FALSE PARENT_SCOPE)
    if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
        return()
    endif()
    find_package(GTest CONFIG QUIET)
    if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
        set(${result} TRUE PARENT_SCOPE)
    endif()
endfunction()

function(fr_build_gtest_from_source)
    if(NOT EXISTS ${FR_GOOGLETEST_SOURCE}/CMakeLists.txt)
        if(DEFINED ENV{CI}) # under CI no test program may go missing
            message(FATAL_ERROR "Google Test sources not found in ${FR_GOOGLETEST_SOURCE} (install googletest)")
        endif()
        message(WARNING "Google Test sources not found in ${FR_GOOGLETEST_SOURCE}: tests are not built "
                        "(install googletest)")
        return()
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${FR_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
    # Google Test's own sources are not held to the project's -Werror.
    foreach(lib gtest gtest_main gmock gmock_main)
        target_compile_options(${lib} PRIVATE -Wno-error)
        if(NOT TARGET GTest::${lib})
            add_library(GTest::${lib} ALIAS ${lib})
        endif()
    endforeach()

    # A package configuration that answers find_package(GTest) with the targets above.
    set(config_dir ${CMAKE_BINARY_DIR}/_fr_cmake/GTest)
    file(WRITE ${config_dir}/GTestConfig.cmake
         "# Google Test built inside this project (see cmake/FrDependencies.cmake).\n"
         "set(GTest_FOUND TRUE)\n")
    file(WRITE ${config_dir}/GTestConfigVersion.cmake
         "set(PACKAGE_VERSION 1.12.1)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
    set(GTest_DIR ${config_dir} CACHE PATH "Google Test package configuration" FORCE)
endfunction()

if(FR_BUILD_TESTS AND NOT TARGET GTest::gtest_main)
    fr_use_system_gtest(fr_system_gtest)
    if(NOT fr_system_gtest)
        fr_build_gtest_from_source()
    endif()
endif()

# nlohmann-json is header-only, but its package points at /usr/include, which a cross compiler must
# never search (the host's C library headers would shadow the target's). Cross builds get a package
# whose include directory holds only the nlohmann headers.
if(CMAKE_CROSSCOMPILING AND EXISTS /usr/include/nlohmann/json.hpp AND NOT TARGET nlohmann_json::nlohmann_json)
    set(fr_json_dir ${CMAKE_BINARY_DIR}/_fr_cmake/nlohmann_json)
    file(MAKE_DIRECTORY ${fr_json_dir}/include)
    file(CREATE_LINK /usr/include/nlohmann ${fr_json_dir}/include/nlohmann SYMBOLIC)
    file(WRITE ${fr_json_dir}/nlohmann_jsonConfig.cmake
         "# The system's nlohmann-json headers alone, for cross builds (see cmake/FrDependencies.cmake).\n"
         "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
         "    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
         "    set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
         "        INTERFACE_INCLUDE_DIRECTORIES \"${fr_json_dir}/include\")\n"
         "endif()\n"
         "set(nlohmann_json_FOUND TRUE)\n")
    file(WRITE ${fr_json_dir}/nlohmann_jsonConfigVersion.cmake
         "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
    set(nlohmann_json_DIR ${fr_json_dir} CACHE PATH "nlohmann-json package configuration" FORCE)
endif()

# fr_add_gtest(TARGET [LABELS label...]): registers a Google Test program's tests with ctest, one
# ctest test per test case, in every build. Windows programs are listed and run under wine (the
# toolchain's emulator), whose start can take seconds: hence the long discovery timeout.
include(GoogleTest)
function(fr_add_gtest target)
    cmake_parse_arguments(arg "" "" "LABELS" ${ARGN})
    set(labels "")
    if(arg_LABELS)
        set(labels PROPERTIES LABELS "${arg_LABELS}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${labels})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/FrFuzz.cmake)
