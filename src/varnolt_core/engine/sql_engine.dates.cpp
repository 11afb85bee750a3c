// varnolt_core.engine.sql_engine: dates and times on PostgreSQL's asynchronous driver.
//
// asyncpg writes Python's extreme dates (date.max and .min, datetime.max and .min) as
// PostgreSQL's `infinity` and `-infinity`, so a valid 9999-12-31 or 0001-01-01, common as an
// open-ended marker, would not be stored as given. Every connection of an asyncpg engine
// therefore gets codecs of its own for date, timestamp and timestamptz (PostgreSQL's binary
// forms): every date Python holds is written as that date; a stored `infinity` or
// `-infinity` (written by another program), or a date beyond Python's years 1 to 9999,
// reads as the nearest extreme date, as asyncpg answers infinity itself, so no row fails to
// be read. Its time and timetz get codecs of their own too, which read and write as asyncpg's
// do, except that 24:00:00, a time of day PostgreSQL holds and Python's time can't, reads as
// PostgreSQL's text of it ("24:00:00", "24:00:00+02"), a StoredText, where asyncpg's would
// fail the whole statement.
#include <interop/coroutine.hpp>
#include <interop/interop.hpp>

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace sql_engine {

namespace py = pybind11;
using interop::arg;
using interop::Args;

py::object stored_text_of(py::handle text);  // sql_engine.stored.cpp

namespace {

constexpr int64_t kUsPerDay = 86400LL * 1000000LL;
constexpr int64_t kEpochOrdinal = 730120;  // date(2000, 1, 1).toordinal(): PostgreSQL's day 0
constexpr int64_t kMaxOrdinal = 3652059;   // date(9999, 12, 31).toordinal()

// Days since 0001-01-01 (ordinal 1) of a proleptic Gregorian date, and back.
int64_t ordinal_of(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 719163;  // days since 1970-01-01, then from 0001-01-01 (ordinal 1)
}

void civil_of(int64_t ordinal, int& y, int& m, int& d) {
    int64_t z = ordinal - 719163 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

py::object big_endian(uint64_t value, int size) {
    char out[8];
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xff);
    return interop::steal(PyBytes_FromStringAndSize(out, size));
}

int64_t read_big_endian(py::handle data, int size) {
    char* bytes = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_Check(data.ptr())) {
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) < 0) throw py::error_already_set();
    } else {
        // asyncpg hands a decoder a bytes-like object of its own: read it through a bytes copy
        py::object copy = interop::steal(PyBytes_FromObject(data.ptr()));
        return read_big_endian(copy, size);
    }
    if (length != size) throw py::value_error("unexpected length of a PostgreSQL date value");
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
    return static_cast<int64_t>(value);
}

// The date of PostgreSQL's day number, held to Python's years.
py::object date_of_day(int64_t day) {
    const int64_t ordinal = std::min(std::max(day + kEpochOrdinal, int64_t{1}), kMaxOrdinal);
    int y, m, d;
    civil_of(ordinal, y, m, d);
    return interop::steal(PyDate_FromDate(y, m, d));
}

// encode_date(value) -> 4 bytes
py::object encode_date(Args& a) {
    PyObject* value = a[0].ptr();
    if (!PyDate_Check(value)) throw py::type_error("a date is required");
    const int64_t ordinal = ordinal_of(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value));
    return big_endian(static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(ordinal - kEpochOrdinal))), 4);
}

// decode_date(data) -> date
py::object decode_date(Args& a) { return date_of_day(read_big_endian(a[0], 4)); }

// Microseconds of a datetime's wall clock since 2000-01-01 00:00.
int64_t micros_of(PyObject* value) {
    const int64_t days = ordinal_of(PyDateTime_GET_YEAR(value), PyDateTime_GET_MONTH(value), PyDateTime_GET_DAY(value)) -
                         kEpochOrdinal;
    const int64_t seconds = PyDateTime_DATE_GET_HOUR(value) * 3600LL + PyDateTime_DATE_GET_MINUTE(value) * 60LL +
                            PyDateTime_DATE_GET_SECOND(value);
    return days * kUsPerDay + seconds * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(value);
}

// The datetime of microseconds since 2000-01-01 00:00, held to Python's years; with `tz`
// (UTC) for timestamptz.
py::object datetime_of_micros(int64_t micros, PyObject* tz) {
    int64_t day = micros / kUsPerDay, rest = micros % kUsPerDay;
    if (rest < 0) {
        rest += kUsPerDay;
        day -= 1;
    }
    int64_t ordinal = day + kEpochOrdinal;
    if (ordinal < 1 || micros == std::numeric_limits<int64_t>::min()) {
        ordinal = 1;
        rest = 0;
    } else if (ordinal > kMaxOrdinal || micros == std::numeric_limits<int64_t>::max()) {
        ordinal = kMaxOrdinal;
        rest = kUsPerDay - 1;
    }
    int y, m, d;
    civil_of(ordinal, y, m, d);
    const int us = static_cast<int>(rest % 1000000);
    const int64_t seconds = rest / 1000000;
    return interop::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
        y, m, d, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
        us, tz, PyDateTimeAPI->DateTimeType));
}

// encode_timestamp(value) -> 8 bytes; a date-time without a UTC offset, as asyncpg requires
py::object encode_timestamp(Args& a) {
    PyObject* value = a[0].ptr();
    if (!PyDateTime_Check(value)) throw py::type_error("a datetime is required");
    if (!interop::attr(a[0], "utcoffset")().is_none())
        throw py::type_error("can't subtract offset-naive and offset-aware datetimes");
    return big_endian(static_cast<uint64_t>(micros_of(value)), 8);
}

py::object decode_timestamp(Args& a) { return datetime_of_micros(read_big_endian(a[0], 8), Py_None); }

// encode_timestamptz(value) -> 8 bytes: the instant in UTC (a value without an offset is the
// server's local time, as asyncpg takes it)
py::object encode_timestamptz(Args& a) {
    if (!PyDateTime_Check(a[0].ptr())) throw py::type_error("a datetime is required");
    py::object utc = interop::attr(a[0], "astimezone")(py::handle(PyDateTime_TimeZone_UTC));
    return big_endian(static_cast<uint64_t>(micros_of(utc.ptr())), 8);
}

py::object decode_timestamptz(Args& a) {
    return datetime_of_micros(read_big_endian(a[0], 8), PyDateTime_TimeZone_UTC);
}

constexpr int64_t kUsPerSecond = 1000000LL;

// The microseconds since midnight of a time of day (what has hour, minute, second and
// microsecond, as asyncpg reads it).
int64_t micros_of_time(py::handle value) {
    if (PyTime_Check(value.ptr())) {
        PyObject* v = value.ptr();
        return (PyDateTime_TIME_GET_HOUR(v) * 3600LL + PyDateTime_TIME_GET_MINUTE(v) * 60LL +
                PyDateTime_TIME_GET_SECOND(v)) * kUsPerSecond + PyDateTime_TIME_GET_MICROSECOND(v);
    }
    const int64_t seconds = interop::attr(value, "hour").cast<int64_t>() * 3600 +
                            interop::attr(value, "minute").cast<int64_t>() * 60 +
                            interop::attr(value, "second").cast<int64_t>();
    return seconds * kUsPerSecond + interop::attr(value, "microsecond").cast<int64_t>();
}

// PostgreSQL's text of a time of day, "HH:MM:SS[.ffffff]" (24:00:00 included).
std::string time_text(int64_t micros) {
    const int64_t seconds = micros / kUsPerSecond, fraction = micros % kUsPerSecond;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                          static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    if (fraction != 0) {
        n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(fraction));
        while (text[n - 1] == '0') --n;
    }
    return std::string(text, static_cast<size_t>(n));
}

// The time of `micros` since midnight; beyond Python's times (24:00:00), PostgreSQL's text of
// it followed by `zone` (a StoredText).
py::object time_of_micros(int64_t micros, PyObject* tz, const std::string& zone) {
    if (micros < 0 || micros >= 86400LL * kUsPerSecond)
        return stored_text_of(py::str(time_text(micros) + zone));
    const int64_t seconds = micros / kUsPerSecond;
    return interop::steal(PyDateTimeAPI->Time_FromTime(static_cast<int>(seconds / 3600),
                                                       static_cast<int>(seconds / 60 % 60),
                                                       static_cast<int>(seconds % 60),
                                                       static_cast<int>(micros % kUsPerSecond), tz,
                                                       PyDateTimeAPI->TimeType));
}

// encode_time(value) -> 8 bytes
py::object encode_time(Args& a) { return big_endian(static_cast<uint64_t>(micros_of_time(a[0])), 8); }

py::object decode_time(Args& a) { return time_of_micros(read_big_endian(a[0], 8), Py_None, ""); }

// encode_timetz(value) -> 12 bytes: the time, then its zone in seconds west of UTC
py::object encode_timetz(Args& a) {
    py::object offset = interop::attr(interop::attr(a[0], "tzinfo"), "utcoffset")(py::none());
    if (!PyDelta_Check(offset.ptr())) throw py::type_error("a time with a UTC offset is required");
    const int64_t east =
        PyDateTime_DELTA_GET_DAYS(offset.ptr()) * 86400LL + PyDateTime_DELTA_GET_SECONDS(offset.ptr());
    py::bytes time = big_endian(static_cast<uint64_t>(micros_of_time(a[0])), 8);
    py::bytes zone = big_endian(static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(-east))), 4);
    return time + zone;
}

// PostgreSQL's text of a zone (seconds west of UTC): "+02", "+05:30", "-00:00:30".
std::string zone_text(int64_t west) {
    const int64_t east = -west;
    const long long magnitude = east < 0 ? -east : east;
    char text[16];
    int n = std::snprintf(text, sizeof text, "%c%02lld", east < 0 ? '-' : '+', magnitude / 3600);
    if (magnitude % 3600 != 0) n += std::snprintf(text + n, sizeof text - n, ":%02lld", magnitude / 60 % 60);
    if (magnitude % 60 != 0) n += std::snprintf(text + n, sizeof text - n, ":%02lld", magnitude % 60);
    return std::string(text, static_cast<size_t>(n));
}

py::object decode_timetz(Args& a) {
    py::bytes data = interop::steal(PyBytes_FromObject(a[0].ptr()));
    if (PyBytes_GET_SIZE(data.ptr()) != 12)
        throw py::value_error("unexpected length of a PostgreSQL timetz value");
    const int64_t micros = read_big_endian(py::bytes(PyBytes_AS_STRING(data.ptr()), 8), 8);
    const int64_t west = read_big_endian(py::bytes(PyBytes_AS_STRING(data.ptr()) + 8, 4), 4);
    // the zone to the second: PostgreSQL keeps a zone's seconds, and a time answered without
    // them would name another instant when sent back
    py::object offset = interop::steal(PyDelta_FromDSU(0, static_cast<int>(-west), 0));
    py::object tz = interop::steal(PyTimeZone_FromOffset(offset.ptr()));
    return time_of_micros(micros, tz.ptr(), zone_text(west));
}

py::object function_of(const char* name, interop::SyncImpl impl) {
    interop::FunctionSpec spec;
    spec.name = name;
    spec.params = {arg("value")};
    return interop::make_function(std::move(spec), impl);
}

// set_date_codecs(connection): awaited inside SQLAlchemy's greenlet, on the asyncpg connection
interop::Coro set_date_codecs(Args a) {
    py::object connection = a[0];
    struct Codec {
        const char* type;
        const char* encoder;
        interop::SyncImpl encode;
        const char* decoder;
        interop::SyncImpl decode;
    };
    static const Codec codecs[] = {
        {"date", "encode_date", encode_date, "decode_date", decode_date},
        {"timestamp", "encode_timestamp", encode_timestamp, "decode_timestamp", decode_timestamp},
        {"timestamptz", "encode_timestamptz", encode_timestamptz, "decode_timestamptz", decode_timestamptz},
        {"time", "encode_time", encode_time, "decode_time", decode_time},
        {"timetz", "encode_timetz", encode_timetz, "decode_timetz", decode_timetz},
    };
    for (const Codec& codec : codecs) {
        py::object setting = interop::attr(connection, "set_type_codec")(
            py::str(codec.type), py::arg("schema") = py::str("pg_catalog"),
            py::arg("encoder") = function_of(codec.encoder, codec.encode),
            py::arg("decoder") = function_of(codec.decoder, codec.decode), py::arg("format") = py::str("binary"));
        co_await setting;
    }
    co_return py::none();
}

// exact_dates(dbapi_connection, connection_record): the connect listener
py::object exact_dates(Args& a) {
    interop::FunctionSpec spec;
    spec.name = "set_date_codecs";
    spec.params = {arg("connection")};
    py::object setter = interop::make_function(std::move(spec), set_date_codecs);
    return interop::attr(a[0], "run_async")(setter);
}

}  // namespace

// Gives every new connection of an asyncpg engine the exact date codecs (nothing for other
// drivers).
void store_exact_dates(py::handle sync_engine) {
    py::object dialect = sync_engine.attr("dialect");
    if (!interop::is_text(dialect.attr("name"), "postgresql") || !interop::is_text(dialect.attr("driver"), "asyncpg"))
        return;
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    static interop::Cached listen{"sqlalchemy.event", "listen"};
    interop::FunctionSpec spec;
    spec.name = "exact_dates";
    spec.params = {arg("dbapi_connection"), arg("connection_record")};
    listen()(sync_engine, py::str("connect"), interop::make_function(std::move(spec), exact_dates));
}

}  // namespace sql_engine
