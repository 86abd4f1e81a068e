#pragma once
// The GDB remote protocol's client side: sockets, the client connection, target descriptions and
// the register mapping they give, the block read cache, and the memory source and session that
// make a live target a target model. The protocol's encodings are a room of their own inside
// (Host/Gdb/Codec/Codec.h), which taskview's server uses without the client.
#include "Host/Gdb/Codec/Codec.h"
#include "Host/Gdb/GdbMemorySource.h"
#include "Host/Gdb/GdbRegisters.h"
#include "Host/Gdb/GdbRemote.h"
#include "Host/Gdb/GdbSession.h"
#include "Host/Gdb/ReadCache.h"
#include "Host/Gdb/Socket.h"
#include "Host/Gdb/TargetDescription.h"
