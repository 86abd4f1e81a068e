# find_package(GTest) in module mode: the targets that cmake/FrDependencies.cmake made available,
# otherwise CMake's own search.
if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
    set(GTest_FOUND TRUE)
    set(GTEST_FOUND TRUE)
    set(GTEST_LIBRARIES GTest::gtest)
    set(GTEST_MAIN_LIBRARIES GTest::gtest_main)
    set(GTEST_BOTH_LIBRARIES GTest::gtest GTest::gtest_main)
    return()
endif()
include(${CMAKE_ROOT}/Modules/FindGTest.cmake)
