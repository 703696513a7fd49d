#pragma once

// Beast's HTTP parser as the client uses it. GCC 12 with the sanitizers
// reports a boost::optional inside the parser as maybe used
// uninitialized, a false alarm in code that is not ours: silenced for these
// headers alone.
#pragma GCC diagnostic push
#ifndef __clang__  // clang has no such warning, and warns of the name
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#pragma GCC diagnostic pop
