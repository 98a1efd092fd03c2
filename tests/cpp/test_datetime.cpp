// Checks the date-time grammar and print form; exits non-zero when any check fails.
#include <cstdio>
#include <string>
#include <string_view>

#include "toml/datetime.hpp"

namespace {

// Shared by the CHECK macro, accepted and rejected, which add to it and carry on, so one run
// reports every miss; main turns a nonzero count into the exit status at the end.
int failures = 0;

// The do/while (0) wrapper makes the macro one statement, so it can be the body of an if without
// braces. A failed condition is counted but does not leave the function, so later code that relies
// on it has to test again.
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ++failures;                                                                   \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                               \
  } while (0)

// Returns null when the variant holds the error. Otherwise the pointer points into r, so it is
// valid only while that variant lives; for a temporary argument that is the end of the full
// expression.
const toml::TomlDateTime* parsed(
    const std::variant<toml::TomlDateTime, toml::TomlDateTimeError>& r) {
  return std::get_if<toml::TomlDateTime>(&r);
}

void accepted(std::string_view input, std::string_view printed) {
  auto r = toml::from_text(input);
  const toml::TomlDateTime* dt = parsed(r);
  // There is no record to print after a refusal, so the print and round-trip checks are skipped.
  if (dt == nullptr) {
    ++failures;
    std::fprintf(stderr, "rejected: \"%.*s\"\n", static_cast<int>(input.size()), input.data());
    return;
  }
  std::string text = toml::to_text(*dt);
  if (text != printed) {
    ++failures;
    std::fprintf(stderr, "\"%.*s\" printed as \"%s\"\n", static_cast<int>(input.size()),
                 input.data(), text.c_str());
  }
  // The print form is a fixed point.
  auto again = toml::from_text(text);
  // The null test comes first because && stops there, before the second call dereferences the
  // pointer.
  CHECK(parsed(again) != nullptr && toml::to_text(*parsed(again)) == text);
}

void rejected(std::string_view input) {
  if (parsed(toml::from_text(input)) != nullptr) {
    ++failures;
    std::fprintf(stderr, "accepted: \"%.*s\"\n", static_cast<int>(input.size()), input.data());
  }
}

}  // namespace

int main() {
  // Each pair is the input and its expected print form. Fields are checked by range, not against
  // the calendar, so 2021-02-31 passes. A tenth fraction digit is dropped, trailing zeros of a
  // fraction go, and -00:00 stays distinct from +00:00 and Z.
  const std::pair<std::string_view, std::string_view> good[] = {
      {"1979-05-27T07:32:00Z", "1979-05-27T07:32:00Z"},
      {"1979-05-27t07:32:00z", "1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00", "1979-05-27T07:32:00"},
      {"1979-05-27T00:32:00.999999-07:00", "1979-05-27T00:32:00.999999-07:00"},
      {"07:32:00.5", "07:32:00.5"},
      {"00:00:00.1234567891", "00:00:00.123456789"},
      {"12:00:00.000", "12:00:00"},
      {"24:00:00", "24:00:00"},
      {"2021-02-31", "2021-02-31"},
      {"0000-01-01", "0000-01-01"},
      {"0987-06-05", "0987-06-05"},
      {"1979-05-27T07:32:00+99:99", "1979-05-27T07:32:00+99:99"},
      {"1979-05-27T07:32:00+00:00", "1979-05-27T07:32:00+00:00"},
      {"1979-05-27T07:32:00-07:30", "1979-05-27T07:32:00-07:30"},
      {"1979-05-27T07:32:00-00:30", "1979-05-27T07:32:00-00:30"},
      {"1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00-00:00"},
      {"2000-01-01T00:00:00.000001", "2000-01-01T00:00:00.000001"},
  };
  for (auto [input, printed] : good) accepted(input, printed);

  // Near misses of the accepted forms: hour 24 passes above but 25 fails here, and second 60 fails
  // too. An offset needs both a date and a time, and text left over after a complete value, even
  // one space, refuses the whole input.
  const std::string_view bad[] = {
      "23:59:60",
      "25:00:00",
      "2021-13-01",
      "2021-00-10",
      "2021-01-00",
      "2021-01-32",
      "07:32:00Z",
      "07:32:00+01:00",
      "1979-05-27Z",
      "1979-05-27T",
      "1979-05-27 ",
      "1979-05-27T07:32",
      "1979-05-27T07:32:00.",
      "1979-05-27T07:32:00+05:30:15",
      "",
      "1",
      "12",
      "-001-01-01",
      "\xd9\xa1\xd9\xa9\xd9\xa7\xd9\xa9-05-27",
      "1979-05-2\xd9\xa7",
      " 1979-05-27",
      "7:32:00",
      "1979-05-27 x",
      "1-2",
      "1979-05-27T07:32:00+0530",
      "1979-05-27T07:32:00 ",
      "07:32:00 ",
      "1979-05-27T07:60:00",
  };
  for (std::string_view input : bad) rejected(input);

  // The fields behind the texts.
  {
    auto r = toml::from_text("1979-05-27T00:32:00.999999-07:30");
    const toml::TomlDateTime* dt = parsed(r);
    CHECK(dt != nullptr && dt->date && dt->time && dt->offset);
    if (dt != nullptr && dt->time && dt->offset) {
      CHECK(dt->date->year == 1979 && dt->date->month == 5 && dt->date->day == 27);
      // The six fraction digits are scaled to nanoseconds: .999999 becomes 999999000.
      CHECK(dt->time->nanosecond == 999999000);
      // The sign is carried by hours while minutes stay a magnitude, so -07:30 is -7 and 30, not
      // -7 and -30.
      CHECK(!dt->offset->z && dt->offset->hours == -7 && dt->offset->minutes == 30);
      CHECK(dt->offset->negative);
    }
  }
  {
    auto r = toml::from_text("1979-05-27T00:32:00-00:30");
    const toml::TomlDateTime* dt = parsed(r);
    CHECK(dt != nullptr && dt->offset && dt->offset->hours == 0 && dt->offset->minutes == 30);
    // With hours at 0 the number cannot show a sign, so only this flag tells -00:30 from +00:30.
    if (dt != nullptr && dt->offset) CHECK(dt->offset->negative);
  }
  {
    auto r = toml::from_text("07:32:00.000001");
    const toml::TomlDateTime* dt = parsed(r);
    CHECK(dt != nullptr && !dt->date && dt->time && !dt->offset);
    if (dt != nullptr && dt->time) CHECK(dt->time->nanosecond == 1000);
  }
  {
    auto r = toml::from_text("1979-05-27");
    const toml::TomlDateTime* dt = parsed(r);
    CHECK(dt != nullptr && dt->date && !dt->time && !dt->offset);
  }
  {
    auto r = toml::from_text("1979-05-27Tz");
    CHECK(std::holds_alternative<toml::TomlDateTimeError>(r));
  }
  CHECK(toml::TomlDateTimeError::message == "failed to parse datetime");

  // A document's literal holds only offsets a time zone can have; the text form takes any.
  {
    const toml::DateTimeRules document{false, true};
    // Hours and minutes are limited separately: 24:00 fails on its hours, 05:60 on its minutes,
    // and 23:59 is the largest offset accepted in either direction.
    const std::pair<std::string_view, bool> offsets[] = {
        {"1979-05-27T07:32:00+23:59", true},  {"1979-05-27T07:32:00-23:59", true},
        {"1979-05-27T07:32:00-00:30", true},  {"1979-05-27T07:32:00Z", true},
        {"1979-05-27T07:32:00+24:00", false}, {"1979-05-27T07:32:00-24:00", false},
        {"1979-05-27T07:32:00+05:60", false}, {"1979-05-27T07:32:00+99:99", false},
    };
    for (auto [text, ok] : offsets) {
      toml::TomlDateTime record;
      CHECK(toml::from_text_into(text, record, document) == ok);
      // The same text has to pass from_text even where the document rules refuse it.
      CHECK(parsed(toml::from_text(text)) != nullptr);
    }
    toml::TomlDateTime record;
    CHECK(!toml::from_text_into("07:32", record, document));
    // Only the first flag differs from the document rules, and it is what lets the seconds be left
    // out.
    CHECK(toml::from_text_into("07:32", record, toml::DateTimeRules{true, true}));
  }

  // append_text adds to what is there.
  std::string out = "d = ";
  // The temporary variant lives until the end of this statement, so the record stays valid during
  // the call.
  toml::append_text(out, *parsed(toml::from_text("2020-01-02 03:04:05")));
  CHECK(out == "d = 2020-01-02T03:04:05");

  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::puts("all date-time checks passed");
  return 0;
}
