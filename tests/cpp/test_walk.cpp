// The building walk without Python: which error a document gives first, its kind, key path and
// position, and the order in which values are built, through a visitor that writes what it is
// given as text.
#include "tests/cpp/reader_check.hpp"
#include "toml/walk.hpp"

#include <cstdio>
#include <set>
#include <string>
#include <string_view>

namespace {

// Makes each value as a text: {k=v,...} for tables, [v,...] for arrays. Key presence is decided
// by the set of the table's keys. A key "boom" fails as a Python builder's insertion can, and
// keep_going() answers `keep_going`.
struct Text {
  bool ok = false;
  bool is_string = false;
  std::string text;
  explicit operator bool() const { return ok; }
};

class TextVisitor {
 public:
  using Value = Text;
  struct Array {
    std::string text;
  };
  struct Table {
    std::set<std::string, std::less<>> keys;
    std::string text;
  };

  TextVisitor(toml::ErrorSink& errors, bool keep_going) : errors_(errors), go_(keep_going) {}

  Text integer(std::int64_t v) { return made(std::to_string(v)); }
  Text real(double v) { return made(std::to_string(v)); }
  Text float_text(std::uint32_t i) { return made("float#" + std::to_string(i)); }
  Text boolean(bool v) { return made(v ? "true" : "false"); }
  Text string(std::string_view s, bool) { return Text{true, true, "'" + std::string(s) + "'"}; }
  Text datetime(const toml::TomlDateTime& record) { return made("dt:" + toml::to_text(record)); }
  Array open_array(std::uint32_t) { return {}; }
  void set(Array& a, std::uint32_t i, Text v) { a.text += (i ? "," : "") + v.text; }
  Text close_array(Array& a) { return made("[" + a.text + "]"); }
  Table open_table(std::uint32_t) { return {}; }
  toml::Added add(Table& t, std::string_view key, bool, Text v) {
    if (key == "boom") {
      errors_.fail(toml::ErrorKind::Visitor, "boom");
      return toml::Added::Failed;
    }
    if (!t.keys.emplace(key).second) return toml::Added::KeyPresent;
    t.text += (t.text.empty() ? "" : ",") + std::string(key) + "=" + v.text;
    return toml::Added::Made;
  }
  Text close_table(Table& t) { return made("{" + t.text + "}"); }
  Text empty_table() { return made("{}"); }
  std::optional<std::string_view> marker_text(const Text& first) {
    if (!first.is_string) {
      errors_.fail(toml::ErrorKind::Visitor, "not a str");
      return std::nullopt;
    }
    return std::string_view(first.text).substr(1, first.text.size() - 2);
  }
  void discard(Text) {}
  bool keep_going() { return go_; }

 private:
  static Text made(std::string s) { return Text{true, false, std::move(s)}; }
  toml::ErrorSink& errors_;
  bool go_;
};

struct Outcome {
  bool read_ok;
  std::optional<toml::ErrorKind> kind;  // none when the walk built the document
  std::string text;                     // the built value, or the rendered error
};

// With `release`, the walk frees the tree's records and decoded texts as it builds them, as
// the Python builder's does: what it makes and reports must not change.
Outcome run(std::string_view doc, bool toml_1_1 = false, bool keep_going = true,
            bool release = false) {
  toml::Document d;
  if (auto err = d.read(doc, toml::ReadOptions{toml_1_1, false}))
    return {false, err->kind, err->render(doc)};
  toml::ErrorSink errors;
  toml::Walk<TextVisitor> walk(d, errors, errors, keep_going);
  if (release) walk.release_as_built(d);
  Text root = walk.document();
  if (root) return {true, std::nullopt, root.text};
  const toml::ReadError& err = errors.error();
  return {true, err.kind, err.render(doc)};
}

bool same(const Outcome& a, const Outcome& b) {
  return a.read_ok == b.read_ok && a.kind == b.kind && a.text == b.text;
}

void errs(std::string_view doc, toml::ErrorKind kind, std::string_view text,
          bool toml_1_1 = false) {
  const Outcome o = run(doc, toml_1_1);
  const std::string what = "\"" + std::string(doc.substr(0, 60)) + "\"";
  expect(same(o, run(doc, toml_1_1, true, true)), what + " fails the same when released");
  expect(o.read_ok, what + " reads");
  expect(o.kind == kind, what + " gives the kind of \"" + std::string(text) + "\"");
  expect(o.text == text, what + " gives \"" + o.text + "\", not \"" + std::string(text) + "\"");
}

void builds(std::string_view doc, std::string_view text, bool toml_1_1 = false) {
  const Outcome o = run(doc, toml_1_1);
  expect(same(o, run(doc, toml_1_1, true, true)),
         "\"" + std::string(doc.substr(0, 60)) + "\" builds the same when released");
  expect(o.read_ok && !o.kind && o.text == text, "\"" + std::string(doc) + "\" builds \"" + o.text +
                                                     "\", not \"" + std::string(text) + "\"");
}

}  // namespace

int main() {
  using K = toml::ErrorKind;

  // Repeated keys: at the repeated key as written, with the path of the tables being built; in
  // an inline table or a dotted group the value's start is where a table without headers stands.
  errs("a = 1\na = 2", K::DuplicateKey, "duplicate key: `a` at line 2 column 1");
  errs("a = 1\na = 2\n[t]", K::DuplicateKey, "duplicate key: `a` at line 2 column 1");
  errs("a = 1\n\"a\" = 2", K::DuplicateKey, "duplicate key: `a` at line 2 column 1");
  errs("a.b = 1\na = 2", K::DuplicateKey, "duplicate key: `a` at line 2 column 1");
  errs("t = {a = 1, a = 2}", K::DuplicateKey, "duplicate key: `a` for key `t` at line 1 column 13");
  errs("a = [1, {b = 1, b = 2}]", K::DuplicateKey,
       "duplicate key: `b` for key `a` at line 1 column 17");
  errs("a = 1\n[b]\nc = 1\nc = 2\n[d]", K::DuplicateKey,
       "duplicate key: `c` for key `b` at line 4 column 1");

  // Header conflicts that the reader deferred: raised where the walk reaches them, at the '['.
  errs("[a]\nx = 1\n[a]", K::TableRedefined,
       "redefinition of table `a` for key `a` at line 3 column 1");
  errs("[x]\n[x.y]\n[x]", K::TableRedefined,
       "redefinition of table `x` for key `x` at line 3 column 1");
  errs("[[a]]\n[a]", K::TableRedefined, "redefinition of table `a` for key `a` at line 2 column 1");
  errs("[a.b]\n[[a]]", K::TableRedefinedAsArray,
       "table redefined as array for key `a` at line 2 column 1");
  errs("[[a.b]]\n[[a]]", K::TableRedefinedAsArray,
       "table redefined as array for key `a` at line 2 column 1");

  // The first error in building order wins: a value before its table's later conflict, the
  // conflict before a later value, a failing value before its key's repeat.
  errs("x = 1\n[a]\nx = 1979-13-01\n[a]\n", K::InvalidDateTime,
       "failed to parse datetime for key `a.x` at line 3 column 5");
  errs("[a]\nx=1\n[b]\n[a]\ny=1979-13-01", K::TableRedefined,
       "redefinition of table `a` for key `a` at line 4 column 1");
  errs("a = 1\na = 1979-13-01", K::InvalidDateTime,
       "failed to parse datetime for key `a` at line 2 column 5");

  // Date-times: the grammar with the offset range of a document, at the literal's start.
  errs("a = 1979-13-01", K::InvalidDateTime,
       "failed to parse datetime for key `a` at line 1 column 5");
  errs("a = {b = 1979-13-01}", K::InvalidDateTime,
       "failed to parse datetime for key `a` at line 1 column 10");
  errs("a.b.c = 1979-13-01", K::InvalidDateTime,
       "failed to parse datetime for key `a` at line 1 column 9");
  errs("[[p]]\nd = 1979-13-01", K::InvalidDateTime,
       "failed to parse datetime for key `p.d` at line 2 column 5");
  errs("a = 1979-05-27T07:32:00+24:00", K::InvalidDateTime,
       "failed to parse datetime for key `a` at line 1 column 5");
  errs("d = 1979-05-27T07:32:00-00:60", K::InvalidDateTime,
       "failed to parse datetime for key `d` at line 1 column 5");
  builds("a = 1979-05-27T07:32:00-23:59", "{a=dt:1979-05-27T07:32:00-23:59}");
  builds("a = 07:32", "{a=dt:07:32:00}", true);

  // The date-time marker: a table whose first key it is stands for its first value's text.
  builds("d = { \"$__toml_private_datetime\" = \"1979-05-27\", x = 1, x = 2 }",
         "{d=dt:1979-05-27}");
  builds("d = { x = 1, \"$__toml_private_datetime\" = \"1979-05-27\" }",
         "{d={x=1,$__toml_private_datetime='1979-05-27'}}");
  errs("d = { \"$__toml_private_datetime\" = 5 }", K::Visitor,
       "not a str for key `d` at line 1 column 5");
  errs("d = { \"$__toml_private_datetime\" = \"no date\" }", K::InvalidDateTime,
       "failed to parse datetime for key `d` at line 1 column 5");
  // Seconds stay mandatory in a marker's text, whatever the version.
  errs("d = { \"$__toml_private_datetime\" = \"07:32\" }", K::InvalidDateTime,
       "failed to parse datetime for key `d` at line 1 column 5", true);

  // A visitor's own failure gains the key path and, with no place of its own, the last header.
  errs("boom = 1", K::Visitor, "boom at line 1 column 1");
  errs("[t]\nboom = 1\n[u]", K::Visitor, "boom for key `t` at line 3 column 1");
  errs("t = {boom = 1}", K::Visitor, "boom for key `t` at line 1 column 5");

  // A syntax error anywhere wins over every building error, as the walk only follows a read.
  {
    const Outcome o = run("a = 1\na = 2\nb = =");
    expect(!o.read_ok && o.kind == K::Expected &&
               o.text == "expected a value, found an equals at line 3 column 5",
           "a syntax error wins: " + o.text);
  }

  // Building order: keys where each was first written, sub-tables before later headers' keys.
  builds("[a.b]\nx = 1\n[a]\ny = 2", "{a={b={x=1},y=2}}");
  builds("[[p]]\nn = 1\n[[p]]\nn = 2\n[p.q]\nr = 3", "{p=[{n=1},{n=2,q={r=3}}]}");
  builds("a.x = 1\nb = [1, [2, {c = 3}]]\na.y = 2", "{a={x=1,y=2},b=[1,[2,{c=3}]]}");
  builds("", "{}");

  // Large trees freed as they are built, in building orders that are not the document's: tables
  // reopened by longer headers, arrays of tables with sub-tables, dotted keys coming back to a
  // table, and decoded keys and strings (escapes, CRLF) past the decoded text's blocks, one
  // string longer than a block. Records and texts read after they went would show in the
  // sanitizer build, or as a different result elsewhere.
  {
    std::string doc = "top = 'x'\n";
    const std::string long_text(100000, 'L');
    for (int i = 0; i < 6000; ++i) {
      const std::string n = std::to_string(i);
      doc += "[a.t" + n + "]\n\"k\\t" + n + "\" = \"v\\u00e9" + n + "\"\nplain = " + n + "\n";
      doc += "d.x = [\"e\\n" + n + "\", '" + n + "', {q = \"w\\t\"}]\nother = 1\nd.y = \"\"\"\r\n" +
             n + "\"\"\"\n";
      doc += "[[b.list]]\nname = \"n\\t" + n + "\"\n[b.list.sub]\nz = " + n + "\n";
      if (i % 1000 == 0) doc += "[c.long" + n + "]\nv = \"\\t" + long_text + "\"\n";
      if (i % 1000 == 1) doc += "[c.deep" + n + "]\n\"\\u00e9\" = 1\n";
    }
    const Outcome kept = run(doc);
    const Outcome released = run(doc, false, true, true);
    expect(kept.read_ok && !kept.kind && kept.text.size() > doc.size() / 2,
           "the large tree builds: " + kept.text.substr(0, 80));
    expect(same(kept, released), "the large tree builds the same when released");
    // Errors met late, after most of the tree went: headers written twice, a repeated key written
    // with escapes, one in a new element of an array of tables.
    const std::string late[] = {
        doc + "[a.t5999]\n",
        doc + "[c.long0]\n",
        doc + "\"\\u007a\" = 1\n",
        doc + "[[b.list]]\nname = 1\n\"na\\u006De\" = 2\n",
    };
    for (const std::string& bad : late) {
      const Outcome o = run(bad);
      expect(o.read_ok && o.kind && same(o, run(bad, false, true, true)),
             "a late error is the same when released: " + o.text.substr(0, 80));
    }
  }

  // A visitor that stops: the walk ends with "interrupted" after so many entries and elements.
  {
    std::string doc = "a = [";
    for (std::uint32_t i = 0; i < toml::POLL_INTERVAL + 10; ++i) doc += "1,";
    doc += "]";
    const Outcome o = run(doc, false, false);
    expect(o.kind == K::Interrupted && o.text == "interrupted for key `a` at line 1 column 1",
           "a stopped walk: " + o.text);
    expect(!run("a = [1, 2]", false, false).kind, "a short walk asks nothing");
  }

  // A hook that stops the read: the read fails with "interrupted" wherever the hook was asked,
  // also in the gaps of a TOML 1.1 inline table.
  {
    const std::string filler = "#" + std::string(2 * toml::HOOK_INTERVAL, 'x') + "\n";
    const toml::ReadHook stop{[](void*) { return false; }, nullptr};
    const std::pair<std::string, bool> docs[] = {
        {"a = {\n" + filler + "b = 1}\n", true},
        {"a = {b = 1,\n" + filler + "c = 2}\n", true},
        {"a = [\n" + filler + "1]\n", false},
        {filler + "a = 1\n", false},
    };
    for (const auto& [doc, toml_1_1] : docs) {
      toml::Document d;
      auto err = d.read(doc, toml::ReadOptions{toml_1_1, false}, &stop);
      expect(err && err->kind == K::Interrupted && err->message == "interrupted",
             "a stopped read fails: " + doc.substr(0, 12));
    }
  }

  // Positions in bytes and in characters, from one pass.
  {
    const toml::Location at = toml::locate("k = \"\xC3\xA9\" !\nx", 9);
    expect(at.line == 1 && at.column == 10 && at.char_offset == 8 && at.char_column == 9,
           "a two-byte character counts two bytes and one character");
    const toml::Location end = toml::locate("a = [1\n", 7);
    expect(end.line == 2 && end.column == 1 && end.char_column == 1, "the end after a line feed");
    const toml::Location past = toml::locate("ab", 9);
    expect(past.offset == 2 && past.column == 3, "an offset past the end stands at the end");
  }

  if (failures != 0) {
    std::fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  std::puts("all walk checks passed");
  return 0;
}
