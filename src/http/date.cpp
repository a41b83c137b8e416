// HTTP dates: see date.h.
#include "http/date.h"

#include <cstring>

#include "http/syntax.h"

namespace {

// Converts between Unix seconds and HTTP date text by plain day arithmetic, so no time zone or
// locale enters. Formatting splits the time into days and seconds of the day and gets the date
// from civil_from_days. Parsing tells the three forms apart by length and separators, then
// make_time joins the fields through days_from_civil, the inverse function. The weekday is written
// but not checked when parsing.
constexpr const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
    // exactly 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    // Rounds down for negative z too, which keeps doe within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing, so the last day of a leap year does not spill into
    // the next.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void put2(char *p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

int month_index(std::string_view s) {
    for (int i = 0; i < 12; i++)
        if (s == kMonths[i]) return i + 1;
    // No month has number 0, and make_time refuses it.
    return 0;
}

bool parse_num(std::string_view s, int64_t *v) {
    return http_parse_digits(s, v);
}

// "HH:MM:SS"
bool parse_clock(std::string_view s, int64_t *secs) {
    int64_t h, mi, se;
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    if (!parse_num(s.substr(0, 2), &h) || !parse_num(s.substr(3, 2), &mi) ||
        !parse_num(s.substr(6, 2), &se))
        return false;
    // Second 60 admits a leap second; it counts on into the next minute, so 23:59:60 gives 86400.
    if (h > 23 || mi > 59 || se > 60) return false;
    *secs = h * 3600 + mi * 60 + se;
    return true;
}

bool make_time(int64_t y, int m, int64_t d, int64_t secs, int64_t *out) {
    if (m < 1 || d < 1 || d > 31 || y < 1 || y > 9999) return false;
    *out = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + secs;
    return true;
}


}  // namespace

int http_format_date(int64_t t, char *out) {
    // Rounds down, so that secs is never negative: t = -1 gives day -1 and second 86399.
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    if (y < 0) y = 0;
    if (y > 9999) y = 9999;
    // days % 7 can be as low as -6, and adding 11 keeps the sum positive. Day 0 gives 4, Thursday;
    // day -1 gives 3, Wednesday.
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    std::memcpy(out, kWeekdays[wd], 3);
    out[3] = ',';
    out[4] = ' ';
    put2(out + 5, d);
    out[7] = ' ';
    std::memcpy(out + 8, kMonths[m - 1], 3);
    out[11] = ' ';
    put2(out + 12, static_cast<unsigned>(y / 100));
    put2(out + 14, static_cast<unsigned>(y % 100));
    out[16] = ' ';
    put2(out + 17, static_cast<unsigned>(secs / 3600));
    out[19] = ':';
    put2(out + 20, static_cast<unsigned>(secs / 60 % 60));
    out[22] = ':';
    put2(out + 23, static_cast<unsigned>(secs % 60));
    // Five bytes, with the terminating NUL, which the returned length leaves out.
    std::memcpy(out + 25, " GMT", 5);
    return 29;
}

bool http_parse_date(std::string_view s, int64_t *out) {
    s = http_trim_blanks(s);
    size_t comma = s.find(',');
    int64_t y, d, secs;
    if (comma != std::string_view::npos) {
        std::string_view r = s.substr(comma + 1);
        // r begins behind the comma, so the weekday's length does not matter to these offsets.
        if (r.size() == 25 && r[0] == ' ' && r[3] == ' ' && r[7] == ' ' && r[12] == ' ' &&
            r.substr(21) == " GMT") {  // IMF-fixdate
            if (!parse_num(r.substr(1, 2), &d) || !parse_num(r.substr(8, 4), &y) ||
                !parse_clock(r.substr(13, 8), &secs))
                return false;
            return make_time(y, month_index(r.substr(4, 3)), d, secs, out);
        }
        if (r.size() == 23 && r[0] == ' ' && r[3] == '-' && r[7] == '-' && r[10] == ' ' &&
            r.substr(19) == " GMT") {  // RFC 850
            if (!parse_num(r.substr(1, 2), &d) || !parse_num(r.substr(8, 2), &y) ||
                !parse_clock(r.substr(11, 8), &secs))
                return false;
            // Two-digit years pivot at 70: 94 becomes 1994, 69 becomes 2069.
            y += y < 70 ? 2000 : 1900;
            return make_time(y, month_index(r.substr(4, 3)), d, secs, out);
        }
        return false;
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ') return false;
    std::string_view day = s.substr(8, 2);
    // A one-digit day is padded with a blank, which is no digit.
    if (day[0] == ' ') day.remove_prefix(1);
    if (!parse_num(day, &d) || !parse_clock(s.substr(11, 8), &secs) ||
        !parse_num(s.substr(20, 4), &y))
        return false;
    return make_time(y, month_index(s.substr(4, 3)), d, secs, out);
}
