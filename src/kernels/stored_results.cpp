// Reading the result cache of a check: the stored results of many files.
//
// A warm run looks up every file of a library. Through Python's sqlite3 each
// row costs a Python object per column and a release of the GIL per step;
// here the rows are read into plain strings with the GIL released, checked,
// and only the results that hold up become Python objects.
//
// The rules are those of cache.ResultCache.lookup_many and cache._decode:
// a row counts only for its file's path, size and modification time, a
// cacheable status, float seconds, counts of severities that are not
// negative, text columns and a CRC-32 of both texts that matches. Anything
// this reader cannot settle alone (a file that is missing, not a cache, of
// another schema version, locked past the busy timeout, damaged, or text
// that is no UTF-8) makes it answer None: the caller then reads through its
// own connection, which reports and deals with the trouble.
//
// The connection lives for one call only and is closed before the call
// returns, so that it never overlaps a connection the caller holds: where
// Python's sqlite3 carries a SQLite of its own, two copies of the library
// must never hold one database at once (each would release the other's
// POSIX locks).
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


#include "kernels.hpp"

namespace brennolex::kernels {
namespace {

// CRC-32 (IEEE 802.3, reflected), as zlib.crc32 computes it. The state is
// the CRC's register before its final inversion.
struct Crc32Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    Crc32Tables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFFU];
    }
};

const Crc32Tables &crc_tables() {
    static const Crc32Tables tables;
    return tables;
}

// Eight bytes a step through eight tables.
std::uint32_t crc32_by_tables(std::uint32_t state, const unsigned char *p, std::size_t n) {
    const auto &t = crc_tables().t;
    std::uint32_t c = state;
    while (n >= 8) {
        std::uint32_t lo = 0, hi = 0;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= c;
        c = t[7][lo & 0xFFU] ^ t[6][(lo >> 8) & 0xFFU] ^ t[5][(lo >> 16) & 0xFFU] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFFU] ^ t[2][(hi >> 8) & 0xFFU] ^ t[1][(hi >> 16) & 0xFFU] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) c = t[0][(c ^ *p++) & 0xFFU] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// Carry-less multiplication (PCLMULQDQ), about eight times the tables' speed:
// 64 bytes folded a step, the 128-bit remainder reduced to 32 bits by
// Barrett reduction. The constants are x^k mod P for the fold distances
// (bit-reflected) and P and its quotient for the reduction, those of the
// folding method of Intel's white paper "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ Instruction".
#define BRENNOLEX_CLMUL __attribute__((target("pclmul,sse4.1")))

BRENNOLEX_CLMUL inline __m128i load16(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x carried forward by the distance whose constants k holds, and the next 16 bytes added.
BRENNOLEX_CLMUL inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The state after the first `used` bytes of p (a multiple of 16, at most n);
// n is at least 64.
BRENNOLEX_CLMUL std::uint32_t crc32_by_clmul(std::uint32_t state, const unsigned char *p, std::size_t n,
                                              std::size_t &used) {
    const __m128i by64 = _mm_set_epi64x(0x00000001c6e41596LL, 0x0000000154442bd4LL);
    const __m128i by16 = _mm_set_epi64x(0x00000000ccaa009eLL, 0x00000001751997d0LL);
    const __m128i by4 = _mm_set_epi64x(0, 0x0000000163cd6124LL);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i poly = _mm_set_epi64x(0x00000001F7011641LL, 0x00000001DB710641LL);
    __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    std::size_t k = 64;
    for (; n - k >= 64; k += 64) {
        x1 = fold16(x1, by64, load16(p + k));
        x2 = fold16(x2, by64, load16(p + k + 16));
        x3 = fold16(x3, by64, load16(p + k + 32));
        x4 = fold16(x4, by64, load16(p + k + 48));
    }
    x1 = fold16(x1, by16, x2);
    x1 = fold16(x1, by16, x3);
    x1 = fold16(x1, by16, x4);
    for (; n - k >= 16; k += 16) x1 = fold16(x1, by16, load16(p + k));
    used = k;
    // 128 bits to 64, with 32 zero bits appended
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(by16, x1, 0x01));
    // 64 bits to 32
    __m128i high = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), by4, 0x00), high);
    // Barrett reduction
    __m128i whole = x1;
    x1 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10), low32);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, poly, 0x00), whole);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

// zlib.crc32(bytes, crc)
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char *p, std::size_t n) {
    std::uint32_t state = ~crc;
#if defined(__x86_64__)
    if (n >= 64 && have_clmul()) {
        std::size_t used = 0;
        state = crc32_by_clmul(state, p, n, used);
        p += used;
        n -= used;
    }
#endif
    return ~crc32_by_tables(state, p, n);
}

struct Database {
    sqlite3 *db = nullptr;
    Database() = default;
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() {
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

struct Statement {
    sqlite3_stmt *stmt = nullptr;
    Statement() = default;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() {
        if (stmt != nullptr) sqlite3_finalize(stmt);
    }
};

bool prepare(sqlite3 *db, const char *sql, Statement &out) {
    return sqlite3_prepare_v2(db, sql, -1, &out.stmt, nullptr) == SQLITE_OK;
}

// The single integer a pragma or query answers, or nullopt.
std::optional<std::int64_t> single_integer(sqlite3 *db, const char *sql) {
    Statement s;
    if (!prepare(db, sql, s)) return std::nullopt;
    if (sqlite3_step(s.stmt) != SQLITE_ROW || sqlite3_column_type(s.stmt, 0) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s.stmt, 0);
}

// Opens the database, begins a read transaction and checks that it is a
// cache of this schema; false when any of it fails. The waiting for other
// runs' locks happens here: once the read transaction holds its snapshot,
// reading does not wait.
bool begin_reading(Database &d, const std::string &database, std::int64_t application_id,
                   std::int64_t schema_version, int busy_timeout_ms) {
    // Read-write without create: a missing file is the caller's to create,
    // and reading a WAL database needs its shared-memory file.
    if (sqlite3_open_v2(database.c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(d.db, busy_timeout_ms);
    // A lookup in path order passes over each page about once: a small page
    // cache serves it as well as a large one, without first touching the
    // memory of a large one.
    sqlite3_exec(d.db, "PRAGMA cache_size = -1024", nullptr, nullptr, nullptr);
    return sqlite3_exec(d.db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
           single_integer(d.db, "PRAGMA application_id") == application_id &&
           single_integer(d.db, "PRAGMA user_version") == schema_version &&
           single_integer(d.db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'results'") == 1;
}

// Python str as UTF-8 bytes, as Python's sqlite3 binds it; nullopt for a
// str that has none (lone surrogates).
std::optional<std::string> utf8_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(n));
}

// A stamp's size or modification time; nullopt for one no stored row can have.
std::optional<std::int64_t> int64_of(nb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
}

// A text column as the bytes SQLite holds (UTF-8 in a database this package
// made). Read as a blob: asked for as text, SQLite would first copy each
// value to end it with a null byte.
struct Text {
    const char *data;
    std::size_t size;
};

Text column_text(sqlite3_stmt *s, int col) {
    const void *text = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    if (text == nullptr || n <= 0) return {"", 0};
    return {static_cast<const char *>(text), static_cast<std::size_t>(n)};
}

enum class Outcome { hit, miss, unreadable };

// A status whose results are kept: its Python name and its UTF-8 bytes.
struct Status {
    nb::object name;
    std::string utf8;
};

// The current row of the lookup as cache._decode accepts it, for the file of
// this size and modification time. Columns: size, mtime_ns, status, seconds,
// errors, warnings, infos, findings, lines, crc. `unreadable` for text that
// is no UTF-8 (Python's sqlite3 cannot read such a row either).
Outcome decoded(sqlite3_stmt *s, std::int64_t size, std::int64_t mtime_ns, const std::vector<Status> &statuses,
               nb::object &out) {
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_int64(s, 0) != size) return Outcome::miss;
    if (sqlite3_column_type(s, 1) != SQLITE_INTEGER || sqlite3_column_int64(s, 1) != mtime_ns) return Outcome::miss;
    if (sqlite3_column_type(s, 2) != SQLITE_TEXT || sqlite3_column_type(s, 3) != SQLITE_FLOAT) return Outcome::miss;
    for (int col = 4; col < 7; ++col)
        if (sqlite3_column_type(s, col) != SQLITE_INTEGER || sqlite3_column_int64(s, col) < 0) return Outcome::miss;
    if (sqlite3_column_type(s, 7) != SQLITE_TEXT || sqlite3_column_type(s, 8) != SQLITE_TEXT ||
        sqlite3_column_type(s, 9) != SQLITE_INTEGER)
        return Outcome::miss;
    Text status = column_text(s, 2);
    nb::object status_name;
    for (const Status &known : statuses)
        if (known.utf8.size() == status.size && std::memcmp(known.utf8.data(), status.data, status.size) == 0)
            status_name = known.name;
    if (!status_name.is_valid()) return Outcome::miss;
    Text findings = column_text(s, 7), lines = column_text(s, 8);
    std::uint32_t crc = crc32_update(0, reinterpret_cast<const unsigned char *>(findings.data), findings.size);
    crc = crc32_update(crc, reinterpret_cast<const unsigned char *>(lines.data), lines.size);
    if (sqlite3_column_int64(s, 9) != static_cast<std::int64_t>(crc)) return Outcome::miss;
    nb::object findings_text = nb::steal(PyUnicode_DecodeUTF8(findings.data, static_cast<Py_ssize_t>(findings.size), nullptr));
    nb::object lines_text = nb::steal(PyUnicode_DecodeUTF8(lines.data, static_cast<Py_ssize_t>(lines.size), nullptr));
    if (!findings_text.is_valid() || !lines_text.is_valid()) {
        PyErr_Clear();
        return Outcome::unreadable;
    }
    out = nb::make_tuple(status_name, sqlite3_column_double(s, 3),
                         nb::make_tuple(sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5), sqlite3_column_int64(s, 6)),
                         findings_text, lines_text);
    return Outcome::hit;
}

nb::object stored_results(nb::str database, nb::str context, nb::sequence stamps, nb::sequence statuses,
                          std::int64_t application_id, std::int64_t schema_version, int busy_timeout_ms) {
    std::optional<std::string> database_utf8 = utf8_of(database);  // as Python's sqlite3 opens it
    std::optional<std::string> context_utf8 = utf8_of(context);
    if (!database_utf8 || !context_utf8 || database_utf8->find('\0') != std::string::npos) return nb::none();
    std::vector<Status> cacheable;
    for (nb::handle name : statuses) {
        std::optional<std::string> utf8 = PyUnicode_Check(name.ptr()) ? utf8_of(name) : std::nullopt;
        if (!utf8) throw nb::type_error("a status is a str");
        cacheable.push_back({nb::borrow(name), std::move(*utf8)});
    }
    Database d;
    bool ready;
    {
        nb::gil_scoped_release release;
        ready = begin_reading(d, *database_utf8, application_id, schema_version, busy_timeout_ms);
    }
    Statement s;
    if (!ready || !prepare(d.db,
                           "SELECT size, mtime_ns, status, seconds, errors, warnings, infos, findings, lines, crc "
                           "FROM results WHERE path = ?1 AND context = ?2",
                           s) ||
        sqlite3_bind_text(s.stmt, 2, context_utf8->data(), static_cast<int>(context_utf8->size()), SQLITE_STATIC) !=
            SQLITE_OK)
        return nb::none();
    nb::list out;
    for (nb::handle stamp : stamps) {
        nb::object result = nb::none();
        if (!stamp.is_none()) {
            if (!PyTuple_Check(stamp.ptr()) || PyTuple_Size(stamp.ptr()) != 3)
                throw nb::type_error("a stamp is a (path, size, mtime_ns) tuple or None");
            nb::handle path = PyTuple_GetItem(stamp.ptr(), 0);
            if (!PyUnicode_Check(path.ptr())) throw nb::type_error("a stamp's path is a str");
            Py_ssize_t n = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(path.ptr(), &n);
            std::optional<std::int64_t> size = int64_of(PyTuple_GetItem(stamp.ptr(), 1));
            std::optional<std::int64_t> mtime_ns = int64_of(PyTuple_GetItem(stamp.ptr(), 2));
            if (utf8 == nullptr) PyErr_Clear();  // no UTF-8 form: no stored row can match it
            if (utf8 != nullptr && size && mtime_ns) {
                if (sqlite3_bind_text(s.stmt, 1, utf8, static_cast<int>(n), SQLITE_STATIC) != SQLITE_OK) return nb::none();
                int rc = sqlite3_step(s.stmt);
                if (rc == SQLITE_ROW) {
                    if (decoded(s.stmt, *size, *mtime_ns, cacheable, result) == Outcome::unreadable) return nb::none();
                    rc = sqlite3_step(s.stmt);  // (path, context) is unique: the statement is done
                }
                sqlite3_reset(s.stmt);
                if (rc != SQLITE_DONE) return nb::none();
            }
        }
        out.append(result);
    }
    sqlite3_finalize(s.stmt);  // before COMMIT: a statement still open would keep the read going
    s.stmt = nullptr;
    sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr);
    return out;
}

}  // namespace

void bind_stored_results(nb::module_ &m) {
    m.def("stored_results", &stored_results, nb::arg("database"), nb::arg("context"), nb::arg("stamps"),
          nb::arg("statuses"), nb::arg("application_id"), nb::arg("schema_version"), nb::arg("busy_timeout_ms"),
          "The stored results of files in a result cache database, one per\n"
          "stamp ((path, size, mtime_ns) or None): None for a file without a result that holds up, else\n"
          "(status, seconds, (errors, warnings, infos), findings, lines). None in place of the list when\n"
          "the database cannot be read here (missing, not a cache of this schema, locked, damaged).");
}

}  // namespace brennolex::kernels
