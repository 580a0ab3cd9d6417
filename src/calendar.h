#ifndef VELMORA_CALENDAR_H
#define VELMORA_CALENDAR_H

// Day numbers and the calendar that turns them into years, for the duration
// method's exposure.

#include <cstdint>
#include <vector>

namespace velmora {

// Serial day numbers: 1 January 1970 is this day.
const int kDayOfUnixEpoch = 719529;

struct CivilDate {
    long long year;
    int month;  // 1 .. 12
    int day;    // 1 .. 31
};

// Exact conversions in the proleptic Gregorian calendar, for any day count
// (days since 1 January 1970) that a 32-bit day number can produce.
CivilDate civilFromDays(long long daysSinceEpoch);
long long daysFromCivil(long long year, int month, int day);
bool isLeapYear(long long year);

// Years from day number `fromDay` to day number `toDay`: whole calendar
// years between their years, plus the days from the anniversary of
// `fromDay` in the year of `toDay`, over the length of that year.
double yearFraction(int fromDay, int toDay);

// A day number with its calendar date, so that a day shared by consecutive
// intervals (or by every obligor) is converted once.
struct CalendarDay {
    long long daysSinceEpoch;
    CivilDate date;
};
CalendarDay calendarDay(int day);
double yearFraction(const CalendarDay& from, const CalendarDay& to);

// Year fractions between day numbers of one span (an observation window), as
// yearFraction() gives them, read from tables of the span's days and years
// built once: no date conversion per interval. Spans too long for the work
// at hand (more than daysPerUse days for each expected use) get no tables,
// and covers() is then false.
class SpanCalendar {
public:
    SpanCalendar(int firstDay, int lastDay, double expectedUses, double daysPerUse);

    bool covers(int day) const {
        return static_cast<unsigned long long>(static_cast<long long>(day) - firstDay_) <
               days_.size();
    }
    // Both days covered.
    double yearFraction(int fromDay, int toDay) const {
        const Day from = days_[static_cast<std::size_t>(fromDay - firstDay_)];
        const Day to = days_[static_cast<std::size_t>(toDay - firstDay_)];
        const Year& endYear = years_[to.year];
        const long long anniversary =
            endYear.firstDay + from.commonOffset + (endYear.leap & from.afterFebruary);
        return static_cast<double>(endYear.year - years_[from.year].year) +
               static_cast<double>(static_cast<long long>(toDay) - anniversary) /
                   (endYear.leap ? 366.0 : 365.0);
    }

private:
    struct Year {
        long long year;
        long long firstDay;  // day number of 1 January
        unsigned leap;       // 1 in a leap year
    };
    // A day's year (an index into years_) and the days from 1 January to its
    // month and day in a common year (29 February lands on 1 March), one more
    // in a leap year after February. Four bytes, so that the table of a
    // window of decades stays in the fastest cache.
    struct Day {
        std::uint32_t year : 16;
        std::uint32_t commonOffset : 9;
        std::uint32_t afterFebruary : 1;
    };
    long long firstDay_;
    std::vector<Day> days_;
    std::vector<Year> years_;
};

// Years between the ends of intervals that lie inside an observation
// window. A call with enough intervals reads them from tables of the
// window's days; others convert the two ends (the window's own two days once
// per call).
class WindowCalendar {
public:
    WindowCalendar(int windowStart, int windowEnd, double expectedIntervals);

    double years(int fromDay, int toDay) const {
        if (span_.covers(fromDay) && span_.covers(toDay)) return span_.yearFraction(fromDay, toDay);
        return velmora::yearFraction(date(fromDay), date(toDay));
    }

private:
    CalendarDay date(int day) const {
        if (day == startDay_) return start_;
        if (day == endDay_) return end_;
        return calendarDay(day);
    }

    int startDay_, endDay_;
    CalendarDay start_, end_;
    SpanCalendar span_;
};

} // namespace velmora

#endif
