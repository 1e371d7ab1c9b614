// A JSON codec that writes and reads what the standard library's json module does with its
// defaults, so that a text written here reads back in Python tooling and the other way round.
//
// - dumps_compact(value) is json.dumps(value, separators=(",", ":")) byte for byte: ASCII only,
//   NaN and the infinities written as NaN/Infinity/-Infinity, dict keys converted as json.dumps
//   converts them. It raises what json.dumps raises: TypeError for a value or key JSON cannot
//   hold, ValueError for a container that contains itself. dumps(value) is the same with the
//   module's default separators, json.dumps(value) byte for byte (", " and ": ").
// - loads(raw) reads a str, bytes or bytearray as json.loads(raw) does (bytes in the encodings
//   json.detect_encoding recognises), NaN and the infinities included. It returns the value, or
//   the failure json.loads would raise: a json.JSONDecodeError with the same message and
//   position, the UnicodeDecodeError of bytes that do not decode, or a TypeError for any other
//   type. The failure is returned, not raised, so a caller can report it as the cause of its own
//   refusal. It departs from json.loads in two refusals, both JSONDecodeErrors where json.loads
//   raises something else: nesting deeper than 1000 levels ("Maximum nesting depth exceeded",
//   where json.loads hits RecursionError) and an integer literal longer than
//   sys.get_int_max_str_digits() allows ("Number out of range" at 0, with the ValueError as its
//   cause). The grammar of the whole text is checked before any value is built, so a text that
//   holds both a grammar error and such an integer reports the grammar error.
// - Memory: the reader keeps no parse tree. One pass checks the grammar, a second builds the
//   Python values straight from the text; beyond the values it returns, it needs a C++ stack as
//   deep as the nesting and the text of one number literal.
// - Neither function limits the size of its input: a caller that takes text from outside bounds
//   it first, with the limit that suits what it reads.
//
// GIL: hold it to call either function. loads releases it while it checks the grammar of a text
// of 64 Ki characters or more (the text object is immutable and referenced throughout, so its
// buffer stays valid); the values are built holding it.
#pragma once

#include "runtime/python.hpp"

#include <string>

namespace tolva::rt::json {

// json.dumps(value, separators=(",", ":")).
std::string dumps_compact(nb::handle value);
// json.dumps(value).
std::string dumps(nb::handle value);

// The outcome of loads: exactly one of the two is set.
struct Loaded {
    nb::object value;
    nb::object failure;
};

// json.loads(raw), with its failure returned instead of raised.
Loaded loads(nb::handle raw);

}  // namespace tolva::rt::json
