// cli_reference.cpp: the man page and completion words of a tool, from its command line.
#include "cli_reference.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "exit_status.h"

namespace vyrtools {
namespace {

// Text for roff: backslashes doubled as \e, hyphens as \-, a leading '.' or '\'' guarded.
std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // roff takes a line that starts with '.' or '\'' as a request and would drop its text from the
    // page. "\&" prints nothing but moves the character off the line's start: ".x-y" becomes
    // "\&.x\-y".
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // Set again after each character, so every line of a multi-line description gets the guard,
    // not just the first.
    lineStart = c == '\n';
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  return out;
}

// The visible subcommands. The overload with a filter looks through every defined subcommand; the
// one without arguments returns only those parsed, which is none when the reference is printed
// before parsing.
std::vector<const CLI::App*> Commands(const CLI::App& app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* s : app.get_subcommands([](const CLI::App* a) {
         return !a->get_group().empty();  // an empty group hides a command
       }))
    out.push_back(s);
  return out;
}

// The visible positional arguments or the visible dashed options of one command. An option that
// has a positional name counts as positional even if it has dashed names too, so it lands in just
// one of the two lists.
std::vector<const CLI::Option*> Options(const CLI::App& app, bool positional) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* o : app.get_options([&](const CLI::Option* o) {
         return o->get_positional() == positional && !o->get_group().empty();
       }))
    out.push_back(o);
  return out;
}

// Flags have no value type.
bool TakesValue(const CLI::Option& o) { return !o.get_type_name().empty(); }

// The value's type without CLI11's range text: "FLOAT" of "FLOAT:FLOAT in [0 - 10]".
std::string TypeWord(const CLI::Option& o) {
  const std::string type = o.get_type_name();
  // Without a colon, find gives npos and substr keeps the whole name, so "TEXT" stays "TEXT".
  return type.substr(0, type.find(':'));
}

// A description as a sentence that the notes can follow.
std::string Sentence(const std::string& text) {
  // Empty text stays empty rather than becoming a lone period; testing it first also keeps back()
  // off an empty string.
  if (text.empty() || text.back() == '.') return Roff(text);
  return Roff(text) + ".";
}

// Walks from the command up to the tool and puts each parent's name in front: "add", then "task
// add", then "tool task add".
std::string CommandPath(const CLI::App& app) {
  std::string path;
  for (const CLI::App* a = &app; a != nullptr; a = a->get_parent())
    path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// "--name, -n TYPE": the option's names, long ones first, and its value's type.
std::string OptionHead(const CLI::Option& o) {
  std::string head;
  for (const std::string& l : o.get_lnames()) head += (head.empty() ? "" : ", ") + ("\\fB--" + l);
  for (const std::string& s : o.get_snames()) head += (head.empty() ? "" : ", ") + ("\\fB-" + s);
  std::string out;
  // The names can't go through Roff, which would turn the backslash of "\fB" into "\e". Each comma
  // ends the bold and the next name starts it again: "--name" and "-n" give "\fB\-\-name\fR,
  // \fB\-n\fR".
  for (size_t i = 0; i < head.size(); ++i) {
    // Hyphens of the names as \-, inside bold.
    if (head[i] == '-')
      out += "\\-";
    else if (head[i] == ',')
      out += "\\fR,";
    else
      out += head[i];
  }
  out += "\\fR";
  if (TakesValue(o)) out += " \\fI" + Roff(TypeWord(o)) + "\\fR";
  return out;
}

// Each note starts with a space, so the result can be appended straight to Sentence's closing
// period. With nothing to note it is empty.
std::string OptionNotes(const CLI::Option& o) {
  std::string notes;
  if (o.get_required()) notes += " Required.";
  // Flags get neither a default nor a repeat note, since both make sense only for an option with a
  // value.
  if (!o.get_default_str().empty() && TakesValue(o))
    notes += " Default: " + Roff(o.get_default_str()) + ".";
  if (o.get_expected_max() > 1 && TakesValue(o)) notes += " May be given more than once.";
  return notes;
}

// An optional argument that repeats keeps its dots inside the brackets, as in "tool add [OPTIONS]
// NAME [FILE...]".
std::string Synopsis(const CLI::App& app) {
  std::string s = "\\fB" + Roff(CommandPath(app)) + "\\fR";
  if (!Commands(app).empty()) s += " \\fICOMMAND\\fR";
  if (!Options(app, false).empty()) s += " [\\fIOPTIONS\\fR]";
  for (const CLI::Option* p : Options(app, true)) {
    std::string name = "\\fI" + Roff(p->get_name(true)) + "\\fR";
    if (p->get_expected_max() > 1) name += "...";
    s += " " + (p->get_required() ? name : "[" + name + "]");
  }
  return s;
}

// Appends one ".SS" subsection for the command, then those of its subcommands, depth first, so a
// parent comes right before its children. After each ".TP" the next line is the tag and the line
// below it the indented text; both must therefore end in a newline.
void DescribeCommand(const CLI::App& app, std::string* out) {
  *out += ".SS \"" + Synopsis(app) + "\"\n" + Roff(app.get_description()) + "\n";
  for (const CLI::Option* p : Options(app, true))
    *out += ".TP\n\\fI" + Roff(p->get_name(true)) + "\\fR\n" + Sentence(p->get_description()) +
            OptionNotes(*p) + "\n";
  // --help is every command's; the OPTIONS section says so once.
  for (const CLI::Option* o : Options(app, false))
    if (o != app.get_help_ptr())
      *out +=
          ".TP\n" + OptionHead(*o) + "\n" + Sentence(o->get_description()) + OptionNotes(*o) + "\n";
  // Nested commands become subsections of the same level; the full path in each synopsis shows
  // where they belong.
  for (const CLI::App* sub : Commands(app)) DescribeCommand(*sub, out);
}

// ASCII letters alone change, whatever the locale; other bytes pass through.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A single space is the only separator, so a word that holds a space would read as two.
std::string Words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Appends three assignments for this command, then those of each subcommand. For a tool with "task
// add" the keys are "tool", "tool task" and "tool task add".
void CompletionOf(const CLI::App& app, const std::string& path, std::string* out) {
  std::vector<std::string> words, values, args;
  for (const CLI::App* sub : Commands(app)) words.push_back(sub->get_name());
  for (const CLI::Option* o : Options(app, false)) {
    for (const std::string& l : o->get_lnames()) {
      words.push_back("--" + l);
      // values is a subset of words: an option with a value is in both lists, a flag in words
      // alone.
      if (TakesValue(*o)) values.push_back("--" + l);
    }
    for (const std::string& s : o->get_snames()) {
      words.push_back("-" + s);
      if (TakesValue(*o)) values.push_back("-" + s);
    }
  }
  for (const CLI::Option* p : Options(app, true)) {
    // An argument taking several values is the last; it repeats.
    args.push_back(p->get_name(true) + (p->get_expected_max() > 1 ? "..." : ""));
  }
  // Quoted because the path of a subcommand holds spaces.
  const std::string key = "[\"" + path + "\"]";
  *out += "_vyr_words" + key + "=\"" + Words(words) + "\"\n";
  *out += "_vyr_values" + key + "=\"" + Words(values) + "\"\n";
  *out += "_vyr_args" + key + "=\"" + Words(args) + "\"\n";
  for (const CLI::App* sub : Commands(app)) CompletionOf(*sub, path + " " + sub->get_name(), out);
}

}  // namespace

std::string ManPage(const CLI::App& app, const std::string& version) {
  const std::string name = app.get_name();
  std::string what = app.get_description();
  // The NAME line already starts with the tool's name, so "tool: lists tasks." is cut down to
  // "lists tasks". compare clamps its length, so a description shorter than the prefix simply
  // doesn't match.
  if (what.compare(0, name.size() + 2, name + ": ") == 0) what = what.substr(name.size() + 2);
  while (!what.empty() && what.back() == '.') what.pop_back();
  std::string out =
      ".TH " + Upper(name) + " 1 \"\" \"" + Roff(name + " " + version) + "\" \"User Commands\"\n";
  // The bare "\-" is the separator that man page indexers expect between name and summary; it must
  // not pass through Roff.
  out += ".SH NAME\n" + Roff(name) + " \\- " + Roff(what) + "\n";
  out += ".SH SYNOPSIS\n" + Synopsis(app) + "\n.br\n\\fB" + Roff(name) +
         "\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR\n";
  // DESCRIPTION reuses the summary as a sentence: the capital is set here and Sentence puts back
  // the period removed above, giving "Lists tasks."
  std::string sentence = what;
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z')
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
  out += ".SH DESCRIPTION\n" + Sentence(sentence) +
         " Every command takes \\fB\\-\\-help\\fR (\\fB\\-h\\fR) and prints its summary.\n";
  out += ".SH OPTIONS\n";
  // --help is listed here with the tool's other options, which lets DescribeCommand leave it out.
  for (const CLI::Option* o : Options(app, false))
    out += ".TP\n" + OptionHead(*o) + "\n" + Sentence(o->get_description()) + "\n";
  out += ".SH COMMANDS\n";
  // Starts at the subcommands, because the tool's own synopsis and options are already written.
  for (const CLI::App* sub : Commands(app)) DescribeCommand(*sub, &out);
  return out;
}

std::string CompletionWords(const CLI::App& app) {
  std::string out;
  CompletionOf(app, app.get_name(), &out);
  return out;
}

bool PrintCliReference(const CLI::App& app, int argc, char** argv, int* status) {
  // Any other argument count, even a lone "--cli-reference", goes on to normal parsing with
  // *status untouched. The count is tested before argv[1] is read.
  if (argc != 3 || std::string(argv[1]) != "--cli-reference") return false;
  const std::string what = argv[2];
  if (what != "man" && what != "completion") {
    fprintf(stderr, "%s: --cli-reference takes man or completion\n", app.get_name().c_str());
    *status = kExitMisuse;
    // True means the request was answered, even with an error; the caller must then return *status
    // and not parse.
    return true;
  }
  const std::string text = what == "man" ? ManPage(app, VYRTOOLS_VERSION) : CompletionWords(app);
  // stdout may be buffered, so a write error, such as a full disk, can first show at fflush; its
  // result sets the status.
  fputs(text.c_str(), stdout);
  *status = fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
  return true;
}

}  // namespace vyrtools
