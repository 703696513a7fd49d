#pragma once

// Every helper for tests that run the real programs, for a test that wants
// them all; a test may include only the headers it uses instead:
//   waiting.h         bounded waits (Seconds, eventually, deadlines)
//   fake_printer.h    FakePrinter, an ESC/POS ticket printer on loopback
//   escpos_decoder.h  the tickets in the bytes a printer was sent
//   files.h           TempDir, file modes, written files and credentials
//   processes.h       ChildProcess, PtyProcess, binary_path
//   server_process.h  ServerProcess and readers of its standard error
//   nats_process.h    NatsServerProcess
//   network.h         free ports, loopback sockets, framed Connection,
//                     DisplayFeed
//   notify_socket.h   the service manager's side of sd_notify
//   privileged_port.h a port below the unprivileged ones, and a prefix
//                     that runs a program without the right to bind it

#include "escpos_decoder.h"
#include "fake_printer.h"
#include "files.h"
#include "nats_process.h"
#include "network.h"
#include "notify_socket.h"
#include "privileged_port.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"
