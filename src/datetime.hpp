// Date-time objects and the fixed-offset time zone class.
#pragma once

#include "binding/error.hpp"
#include "toml/datetime.hpp"

#include <datetime.h>

#include <cstdint>

namespace karvo {

// The interpreter's datetime C API table, imported once per process. Null, with the import's
// error pending, when it cannot be loaded, or with KeyboardInterrupt pending when Ctrl-C ended
// the import.
PyDateTime_CAPI* datetime_api();

// The capsule import of the datetime C API, except that Ctrl-C during the import of the module
// gives null with KeyboardInterrupt pending: the capsule import alone would report it as a
// failed import (ImportError), which the callers turn into an internal fault.
PyDateTime_CAPI* import_datetime_api();

// Makes the date, time or datetime object of a record; an offset gets a new TzInfo.
binding::Result<binding::Ref> make_datetime(const toml::TomlDateTime& record);

// A new TzInfo for a record's offset, without argument parsing or range checks. `hours` carries
// the sign; `negative` keeps it where `hours` is 0 (-00:MM).
binding::Result<binding::Ref> new_tzinfo(std::int8_t hours, std::uint8_t minutes, bool negative);

// The offset in seconds that `tz`.utcoffset(dt) gives any datetime, read from the object
// without a call, when `tz` is a TzInfo that still answers with the class's own method; false
// (and `seconds` untouched) for any other object, which must be asked.
bool own_offset_seconds(PyObject* tz, PyObject* utcoffset_name, int& seconds);

}  // namespace karvo
