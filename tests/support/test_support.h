#pragma once

// Every helper for tests that run the real programs, for a test that wants
// them all; a test may include only the headers it uses instead:
//   waiting.h         bounded waits (Seconds, eventually, deadlines)
//   files.h           TempDir, file modes, written files and credentials
//   processes.h       ChildProcess, PtyProcess, binary_path
//   server_process.h  ServerProcess and readers of its standard error
//   nats_process.h    NatsServerProcess
//   network.h         free ports, loopback sockets, framed Connection,
//                     DisplayFeed
//   privileged_port.h a port a program may not bind, and how to run it so

#include "files.h"
#include "nats_process.h"
#include "network.h"
#include "privileged_port.h"
#include "processes.h"
#include "server_process.h"
#include "waiting.h"
