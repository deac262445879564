/*
 * Turns JSON text into Value trees and back. parse first repairs bad UTF-8 and lone surrogate
 * escapes, then lets nlohmann's parser drive Builder, which hangs each value into the tree as it
 * arrives. Both write functions walk the tree with Writer. The one with a sink checks the numbers
 * beforehand, because pieces already handed on cannot be taken back, while the other learns of a
 * bad number at the end and drops its text. The small readers at the end answer a value of the
 * wrong kind with a shared empty value instead of failing.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/text.hpp"

namespace folivane::json {

namespace {

// Builds our values from nlohmann's SAX events, so numbers become doubles directly and no
// intermediate document is kept.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return place(Value(nullptr)); }
  bool boolean(bool b) override { return place(Value(b)); }
  // Integers beyond 2^53 are rounded to the nearest double: 9007199254740993 becomes
  // 9007199254740992.
  bool number_integer(number_integer_t n) override { return place(Value(static_cast<double>(n))); }
  bool number_unsigned(number_unsigned_t n) override {
    return place(Value(static_cast<double>(n)));
  }
  bool number_float(number_float_t d, const string_t& /*text*/) override { return place(Value(d)); }
  bool string(string_t& s) override { return place(Value(std::move(s))); }
  bool binary(binary_t& /*b*/) override { return false; }
  bool start_object(std::size_t /*n*/) override { return open(Value(Object{})); }
  bool key(string_t& k) override {
    // open() added this entry for the current container, and slot() uses it when the member's
    // value arrives. For arrays the entry stays unused.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*n*/) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    // Returning false ends the parse. Numbers too large for a double also arrive here, not only
    // syntax errors.
    return false;
  }

  // Moves the tree out, so it is meant to be called once, after a successful parse.
  Value take() { return std::move(root_); }

 private:
  // Stores a value as the root, the next array element or the member named by the last key, and
  // returns its address for open() to keep. Such an address stays good while its container is
  // open, because the parent array gets no further element, and so cannot reallocate, until the
  // child is closed.
  Value* slot(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (Array* a = top->array()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    // A repeated member replaces the earlier one: the last value wins.
    Value& s = (*top->object())[keys_.back()];
    s = std::move(v);
    return &s;
  }
  bool place(Value v) {
    slot(std::move(v));
    return true;
  }
  bool open(Value container) {
    // The check runs before anything is stored: the container at depth 1000 is accepted and the
    // next one stops the parse. This also bounds the recursion of the writer over parsed values.
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) return false;
    // stack_ and keys_ grow and shrink together, so keys_.back() belongs to stack_.back().
    stack_.push_back(slot(std::move(container)));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::vector<std::string> keys_;
};

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, std::string_view s, bool escapeHtml) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The common case: printable ASCII that needs no escape is copied byte by byte.
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' &&
        !(escapeHtml && (b == '<' || b == '>' || b == '&'))) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decodeUtf8(s, i);
    // A replacement character that took up one byte stands for an invalid byte. A genuine U+FFFD
    // takes three bytes in the input and is copied by the last branch.
    if (c == kReplacement && i - start == 1) {
      appendUtf8(out, kReplacement);
    } else if (c == 0x2028) {
      // Escaped whatever escapeHtml says: older JavaScript treats U+2028 and U+2029 as line ends,
      // which may not stand inside a string literal.
      out += "\\u2028";
    } else if (c == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

// Walks a value and appends its text to `out`. A number that is not finite clears `ok` but does
// not stop the walk, so the caller must check `ok` before using the text.
struct Writer {
  style layout;
  std::string out;
  bool ok = true;
  // When set, the text written so far is handed on whenever it passes kPieceBytes; the first
  // failure of the sink stops the writing.
  const std::function<Status(std::string_view)>* sink = nullptr;
  std::optional<Error> sinkFailure;

  static constexpr std::size_t kPieceBytes = 65536;

  // Called after each member and element, so text is cut only there and one long string can make a
  // piece much larger than kPieceBytes. After a sink failure the walk still runs to its end, but
  // its text is thrown away.
  void handOn(bool last) {
    if (!sink) return;
    if (sinkFailure) {
      out.clear();  // nothing more goes anywhere
      return;
    }
    if (!last && out.size() < kPieceBytes) return;
    // The sink gets a view of `out`, which is cleared right afterwards, so it must use or copy the
    // text during the call.
    if (auto passed = (*sink)(out); !passed) sinkFailure = passed.error();
    out.clear();
  }

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  // Serves both Object and Fields, since both yield pairs of name and value. Names repeated in a
  // Fields are written as often as they occur.
  template <class Members>
  void members(const Members& m, int depth) {
    if (m.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      if (layout.indent) newline(depth + 1);
      writeString(out, k, layout.escapeHtml);
      out += layout.indent ? ": " : ":";
      value(v, depth + 1);
      handOn(false);
    }
    if (layout.indent) newline(depth);
    out += '}';
  }

  // `depth` is the level of the line the value starts on: its members are indented one level
  // deeper and its closing bracket returns to `depth`.
  void value(const Value& v, int depth) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            if (!std::isfinite(x)) {
              ok = false;
              // JSON has no spelling for NaN or infinity, so null merely holds the place.
              out += "null";
            } else {
              out += formatNumber(x);
            }
          } else if constexpr (std::is_same_v<T, std::string>) {
            writeString(out, x, layout.escapeHtml);
          } else if constexpr (std::is_same_v<T, Raw>) {
            // Copied without escaping, checking or indenting.
            out += x.text;
          } else if constexpr (std::is_same_v<T, Array>) {
            if (x.empty()) {
              out += "[]";
              return;
            }
            out += '[';
            for (std::size_t i = 0; i < x.size(); ++i) {
              if (i > 0) out += ',';
              if (layout.indent) newline(depth + 1);
              value(x[i], depth + 1);
              handOn(false);
            }
            if (layout.indent) newline(depth);
            out += ']';
          } else {
            members(x, depth);
          }
        },
        v.data);
  }
};

// The code unit of a "\uXXXX" escape starting at `i`, or -1 when there is none there.
long escapedUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so an index past the end, as when looking for the second half of
  // a pair, simply gives -1.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexDigit(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Both tests are false for the -1 of escapedUnit, so a missing escape counts as neither half.
bool isHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every escape of a lone surrogate (a high one not followed by the escape of a low
// one, or a low one on its own) written as "\ufffd"; `text` itself when there is none. Only
// escapes inside strings are looked at: "\\ud800" is a backslash and letters.
std::string_view withoutLoneSurrogates(std::string_view text, std::string& storage) {
  // The result may point into `storage`, which must therefore outlive it. `copied` marks how much
  // of the input is already in `storage`.
  bool inString = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // any other escape: skip the escaped character
      continue;
    }
    if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
      // A proper pair takes 12 characters: 11 here and one from the loop.
      i += 11;
      continue;
    }
    if (isHigh(unit) || isLow(unit)) {
      storage.append(text.substr(copied, i - copied));
      storage += "\\ufffd";
      copied = i + 6;
    }
    i += 5;
  }
  // A replacement sets `copied` to more than 0, so 0 means that the input can be returned
  // uncopied.
  if (copied == 0) return text;
  storage.append(text.substr(copied));
  return storage;
}

}  // namespace

bool wellFormed(std::string_view text) {
  // Every number by the grammar becomes 0 (outside strings), so that only its form is judged.
  std::string judged;
  // A number shrinks to one character and the rest is copied as it is, so the result is never
  // longer than the input.
  judged.reserve(text.size());
  const auto digits = [&text](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2u : 1u;
      // A backslash just before the end can carry `i` beyond the text. The unterminated string is
      // copied as it stands and left for accept to reject.
      i = std::min(i + 1, text.size());
      judged.append(text.substr(start, i - start));
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      judged += c;
      ++i;
      continue;
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t end = i + (c == '-' ? 1 : 0);
    bool ok = end < text.size() && text[end] >= '0' && text[end] <= '9';
    // A leading 0 ends the integer part, so "01" is read as two numbers and becomes "00", which
    // accept rejects.
    if (ok) end = text[end] == '0' ? end + 1 : digits(end);
    if (ok && end < text.size() && text[end] == '.') {
      const std::size_t after = digits(end + 1);
      // At least one digit must follow the point, so "1." fails here. The exponent below has the
      // same rule.
      ok = after > end + 1;
      end = after;
    }
    if (ok && end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
      std::size_t sign = end + 1;
      if (sign < text.size() && (text[sign] == '+' || text[sign] == '-')) ++sign;
      const std::size_t after = digits(sign);
      ok = after > sign;
      end = after;
    }
    if (!ok) return false;
    // 1e400 and -12.5e3 both become 0, so no number can fail for its size.
    judged += '0';
    i = end;
  }
  try {
    return nlohmann::json::accept(judged);
  } catch (const std::exception&) {
    return false;
  }
}

Result<Value> parse(std::string_view text) {
  // `text` may be redirected to `repaired` and then to `unpaired`, so both must live until the
  // parse is over.
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = toValidUtf8(text);
    text = repaired;
  }
  std::string unpaired;
  text = withoutLoneSurrogates(text, unpaired);
  Builder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    return Error::plain(std::string("invalid JSON: ") + e.what());
  }
  // Covers malformed text, nesting that is too deep and numbers out of range alike, since Builder
  // reports them only as false.
  if (!ok) return Error::plain("invalid JSON");
  return builder.take();
}

Result<std::string> write(const Value& value, style layout) {
  Writer w;
  w.layout = layout;
  w.value(value, 0);
  if (!w.ok) return Error::plain("json: unsupported value: a number that is not finite");
  return std::move(w.out);
}

namespace {

// Whether every number inside is finite (the only thing the writer cannot write).
bool writable(const Value& v) {
  if (const double* d = std::get_if<double>(&v.data)) return std::isfinite(*d);
  if (const Array* a = v.array()) {
    for (const Value& each : *a) {
      if (!writable(each)) return false;
    }
  }
  if (const Object* o = v.object()) {
    for (const auto& [k, each] : *o) {
      if (!writable(each)) return false;
    }
  }
  if (const Fields* f = std::get_if<Fields>(&v.data)) {
    for (const auto& [k, each] : *f) {
      if (!writable(each)) return false;
    }
  }
  return true;
}

}  // namespace

Status write(const Value& value, style layout, const std::function<Status(std::string_view)>& sink,
             std::string_view after) {
  if (!writable(value)) return Error::plain("json: unsupported value: a number that is not finite");
  Writer w;
  w.layout = layout;
  w.sink = &sink;
  w.value(value, 0);
  // `after` joins the last piece, so a small value reaches the sink in a single call together with
  // it.
  w.out += after;
  w.handOn(true);
  if (w.sinkFailure) return *w.sinkFailure;
  return {};
}

std::string compact(const Value& value) {
  auto r = write(value);
  // A number that is not finite anywhere inside turns the whole result into null.
  return r ? std::move(*r) : std::string("null");
}

std::string formatNumber(double d) {
  // Negative zero compares equal to 0, so it is also written as 0. The rest needs a finite number,
  // because it relies on finding an exponent in the text.
  if (d == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // rest only rearranges them: 125 comes as 1.25e+02, so the digits are 125, the exponent is 2 and
  // the point belongs after n = 3 digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars does not accept a plus sign, so it is stepped over, while a minus is left for it to
  // read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int k = static_cast<int>(digits.size());
  const int n = exp + 1;  // position of the decimal point relative to the digits
  // Whole numbers: 1500 has the digits 15 and n = 4, so two zeros follow. 1e20 has n = 21 and is
  // still written out, 1e21 is not.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has the digits 125 and n = 2.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.00125 has n = -2, so two zeros stand between the point and 125.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Very large or small numbers keep an exponent of n - 1: 1e-7 has n = -6, which just misses
    // the branch above, and is written as 1e-7.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

const Value* member(const Object& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &it->second;
  // The map is walked in ascending byte order, so of "ID" and "Id" a search for "id" finds "ID".
  for (const auto& [k, v] : object) {
    if (equalsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

}  // namespace folivane::json

namespace folivane {

const std::string& text(const json::Value& value) {
  // A static, so the returned reference stays valid. Otherwise the reference points into `value`
  // and lives no longer than it does. The readers below do the same.
  static const std::string kEmpty;
  const std::string* s = value.string();
  return s ? *s : kEmpty;
}

double number(const json::Value& value) {
  const double* d = std::get_if<double>(&value.data);
  return d ? *d : 0;
}

const json::Object& asObject(const json::Value& value) {
  static const json::Object kEmpty;
  const json::Object* o = value.object();
  return o ? *o : kEmpty;
}

const json::Array& asItems(const json::Value& value) {
  static const json::Array kEmpty;
  const json::Array* a = value.array();
  return a ? *a : kEmpty;
}

// Unlike member(), this matches the exact name only. A missing step gives a null value that can be
// passed to at() again, so lookups can be chained without checks. A Fields value also gives null,
// because only an Object is searched.
const json::Value& at(const json::Value& value, std::string_view name) {
  static const json::Value kNull;
  const json::Object* o = value.object();
  if (!o) return kNull;
  auto it = o->find(name);
  return it == o->end() ? kNull : it->second;
}

}  // namespace folivane
