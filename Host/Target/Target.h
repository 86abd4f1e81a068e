#pragma once
// The target sources: the target model every host serves from (memory regions, symbols, types,
// source lines), and the ways to fill one: saved targets, ELF files with their DWARF debug
// information and memory images, and the program's read-only image that answers the reads of
// code and constants the memory lacks (ReadOnlyImage). ElfFile.h, Dwarf.h and ByteCursor.h are the readers'
// own.
#include "Host/Target/ElfTarget.h"
#include "Host/Target/ReadOnlyImage.h"
#include "Host/Target/SavedTarget.h"
#include "Host/Target/SourceMap.h"
#include "Host/Target/TargetModel.h"
