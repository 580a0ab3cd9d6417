// Calendar arithmetic of the duration method, in exact integers.
//
// The conversions count from 1 March of year 0, so that the leap day is the
// last day of its counting year, and split the count into 400-year eras of
// 146097 days; every quantity inside an era is small and non-negative. Day
// counts of any 32-bit day number, also far before 1900 or after 9999, stay
// exact: dates are proleptic Gregorian, in UTC, with no call into R.

#include "calendar.h"

namespace velmora {

namespace {

const long long kDaysPerEra = 146097;
// Days from 1 March of year 0 to 1 January 1970.
const long long kEpochFromMarchZero = 719468;

long long floorDiv(long long a, long long b) {
    return (a >= 0 ? a : a - (b - 1)) / b;
}

} // namespace

bool isLeapYear(long long year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

CivilDate civilFromDays(long long daysSinceEpoch) {
    const long long z = daysSinceEpoch + kEpochFromMarchZero;
    const long long era = floorDiv(z, kDaysPerEra);
    const long long dayOfEra = z - era * kDaysPerEra;  // 0 .. 146096
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear =
        dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // 0 .. 365
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;        // 0 .. 11
    const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3
                                                           : monthFromMarch - 9);
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

long long daysFromCivil(long long year, int month, int day) {
    const long long marchYear = year - (month <= 2 ? 1 : 0);
    const long long era = floorDiv(marchYear, 400);
    const long long yearOfEra = marchYear - era * 400;  // 0 .. 399
    const long long monthFromMarch = month > 2 ? month - 3 : month + 9;
    const long long dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
    const long long dayOfEra =
        yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * kDaysPerEra + dayOfEra - kEpochFromMarchZero;
}

CalendarDay calendarDay(int day) {
    const long long daysSinceEpoch = static_cast<long long>(day) - kDayOfUnixEpoch;
    return CalendarDay{daysSinceEpoch, civilFromDays(daysSinceEpoch)};
}

double yearFraction(int fromDay, int toDay) {
    return yearFraction(calendarDay(fromDay), calendarDay(toDay));
}

double yearFraction(const CalendarDay& fromDay, const CalendarDay& toDay) {
    const long long to = toDay.daysSinceEpoch;
    const CivilDate& start = fromDay.date;
    const long long endYear = toDay.date.year;

    // 29 February has no anniversary in a common year; it falls on 1 March,
    // the day after 28 February, as normalising the date 29 February gives.
    CivilDate anniversary{endYear, start.month, start.day};
    if (start.month == 2 && start.day == 29 && !isLeapYear(endYear)) {
        anniversary.month = 3;
        anniversary.day = 1;
    }
    const long long anniversaryDay =
        daysFromCivil(anniversary.year, anniversary.month, anniversary.day);
    const double daysInEndYear = isLeapYear(endYear) ? 366.0 : 365.0;

    return static_cast<double>(endYear - start.year) +
           static_cast<double>(to - anniversaryDay) / daysInEndYear;
}

namespace {

// About 11,000 years (fewer than 2^16, as a day's year index must be), in
// tables of 16 MiB.
const long long kMaxSpanDays = 1 << 22;

const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int daysInMonth(long long year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

} // namespace

SpanCalendar::SpanCalendar(int firstDay, int lastDay, double expectedUses, double daysPerUse)
    : firstDay_(firstDay) {
    const long long numDays = static_cast<long long>(lastDay) - firstDay + 1;
    if (numDays <= 0 || numDays > kMaxSpanDays ||
        static_cast<double>(numDays) > expectedUses * daysPerUse)
        return;
    days_.resize(static_cast<std::size_t>(numDays));

    // One conversion, then the calendar is walked a day at a time.
    CivilDate date = civilFromDays(static_cast<long long>(firstDay) - kDayOfUnixEpoch);
    auto addYear = [&](long long year) {
        years_.push_back(Year{year, daysFromCivil(year, 1, 1) + kDayOfUnixEpoch,
                              isLeapYear(year) ? 1u : 0u});
    };
    addYear(date.year);
    for (Day& entry : days_) {
        const int offset = kDaysBeforeMonth[date.month - 1] + date.day - 1;
        entry.year = static_cast<std::uint32_t>(years_.size() - 1);
        entry.commonOffset = static_cast<std::uint32_t>(offset);
        entry.afterFebruary = date.month > 2 ? 1 : 0;
        if (++date.day > daysInMonth(date.year, date.month)) {
            date.day = 1;
            if (++date.month > 12) {
                date.month = 1;
                addYear(++date.year);
            }
        }
    }
}

namespace {

// A table of the window's days pays for itself when the call has at least
// one interval for this many days of the window.
const double kWindowDaysPerInterval = 16;

} // namespace

WindowCalendar::WindowCalendar(int windowStart, int windowEnd, double expectedIntervals)
    : startDay_(windowStart), endDay_(windowEnd), start_(calendarDay(windowStart)),
      end_(calendarDay(windowEnd)),
      span_(windowStart, windowEnd, expectedIntervals, kWindowDaysPerInterval) {}

} // namespace velmora
