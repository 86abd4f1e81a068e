# ARM test programs built at build time by clang and ld.lld (no ARM GCC needed), for the DWARF
# reader's tests and benchmarks.
# Only native Linux builds make them (the programs are read where they are built).
#   FR_ARM_PROGRAMS_MISSING   the tools not found, as " NAME NAME"; empty when all are there
#   fr_many_units_program(ELF UNITS STRUCTS MEMBERS CFLAGS...)
#                             builds ELF from Tests/Tools/data/many_units.py's sources

set(FR_ARM_PROGRAMS_MISSING "")
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
    find_package(Python3 COMPONENTS Interpreter)
    find_program(FR_CLANG NAMES clang-14 clang)
    find_program(FR_LLD NAMES ld.lld-14 ld.lld)
    find_program(FR_LLVM_DWARFDUMP NAMES llvm-dwarfdump-14 llvm-dwarfdump)
    find_program(FR_READELF NAMES readelf)
    foreach(tool Python3_EXECUTABLE FR_CLANG FR_LLD FR_LLVM_DWARFDUMP FR_READELF)
        if(NOT ${tool})
            string(APPEND FR_ARM_PROGRAMS_MISSING " ${tool}")
        endif()
    endforeach()
endif()
set(FR_ARM_FLAGS --target=arm-none-eabi -mcpu=cortex-m4 -mthumb)

function(fr_many_units_program elf units structs members)
    add_custom_command(
        OUTPUT ${elf}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Tests/Tools/data/many_units.py --units ${units}
                --structs ${structs} --members ${members} --cc ${FR_CLANG} --ld ${FR_LLD} --out ${elf} --
                ${FR_ARM_FLAGS} ${ARGN}
        DEPENDS ${PROJECT_SOURCE_DIR}/Tests/Tools/data/many_units.py
        COMMENT "Building the test program ${elf}")
endfunction()
