// json.h: JSON output of the tools. Texts handed in are UTF-8 (see terminal_text.h for ANSI
// text); every control character is escaped, so a record's text stays on its line.
#ifndef VYRTOOLS_JSON_H
#define VYRTOOLS_JSON_H

#include <cstdint>
#include <string>

namespace vyrtools {

// UTF-8 text as a JSON string literal, with its quotes.
std::string JsonString(const std::string& utf8);

// Builds one JSON value in a text: objects and arrays are opened and closed in order, and
// the commas are placed by the writer. Misnested calls are the caller's fault (not checked).
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of an object.
  JsonWriter& Key(const std::string& name);
  JsonWriter& String(const std::string& utf8);
  JsonWriter& Number(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  const std::string& text() const { return text_; }

 private:
  void BeforeValue();
  std::string text_;
  bool needComma_ = false;
};

}  // namespace vyrtools

#endif
