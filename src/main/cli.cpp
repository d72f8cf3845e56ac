/*
 * Parses the argument vector against one static command grammar, and renders help, usage and error
 * text from that same grammar. `parse` builds a `Parser` that walks the arguments once. It keeps
 * the path of commands entered so far and a map of option values: each argument is taken by the
 * innermost command, options go into the map, and words descend into subcommands. Any help,
 * version or error ends the walk at once with an `Exit`. Otherwise `finish` checks that the last
 * command is a leaf with its required options, and `build` turns the path and map into the `Cli`
 * record.
 */
#include "main/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/utf8.h"

namespace tessaly::cli {
namespace {

// The grammar, declared once; help, usage and errors are generated from it.
struct OptionDef {
  // Compared with the second character of a two-character argument such as "-t". A value of 0
  // means the option is reachable only by its long name, and help shows four spaces in its place.
  char short_name;  // 0: none
  std::string_view long_name;
  std::string_view value_name;  // empty: a flag
  bool required;
  // Only help shows this, as "[default: ...]". The parser never puts it into the values, so
  // `build` supplies the same default itself.
  std::string_view default_value;
  std::string_view help;
};

// A node of the grammar tree. Here only leaves carry options, and a command with subcommands must
// be followed by one of them.
struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::vector<OptionDef> options;
  std::vector<CommandDef> subcommands;
};

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// A function-local static, built once on first use. Every pointer the parser keeps in its path
// points into this tree.
const CommandDef& grammar() {
  static const CommandDef root{
      "tessaly",
      "Tessaly: a sovereign, local-first, cloud-optional AI agent",
      {},
      {
          {"start",
           "Start the agent",
           {{0, "desktop", "", false, "", "Run as desktop node"},
            {0, "mobile", "", false, "", "Run as mobile node"},
            {'t', "tui", "", false, "", "Launch Terminal UI"},
            {'c', "config", "CONFIG", false, "./tessaly.toml", "Configuration file"}},
           {}},
          {"status", "Show agent status", {}, {}},
          {"mission",
           "Execute a mission",
           {{'n', "name", "NAME", true, "", "Mission name or ID"},
            {'p', "params", "PARAMS", false, "", "Mission parameters (JSON)"}},
           {}},
          {"memory",
           "Manage memory",
           {},
           {{"store",
             "Store a memory",
             {{'k', "key", "KEY", true, "", ""}, {'v', "value", "VALUE", true, "", ""}},
             {}},
            {"recall", "Recall a memory", {{'k', "key", "KEY", true, "", ""}}, {}},
            {"list", "List all memories", {{'t', "tag", "TAG", false, "", ""}}, {}},
            {"clear", "Clear memories", {}, {}}}},
          {"swarm",
           "Manage swarm connections",
           {},
           {{"connect", "Connect to peer", {{'p', "peer", "PEER", true, "", ""}}, {}},
            {"peers", "List connected peers", {}, {}},
            {"disconnect", "Disconnect from peer", {{'p', "peer", "PEER", true, "", ""}}, {}}}},
      }};
  return root;
}

// Gives "--config <CONFIG>" for an option with a value and "--tui" for a flag. The same label is
// used in usage lines, help rows and error messages.
std::string option_label(const OptionDef& o) {
  std::string label = fmt::format("--{}", o.long_name);
  if (!o.value_name.empty()) label += fmt::format(" <{}>", o.value_name);
  return label;
}

// "tessaly memory store" for the command at `path` below the program name.
std::string command_path(std::string_view program, const std::vector<const CommandDef*>& path) {
  std::string out(program);
  // Starts at 1 because path[0] is the root, whose place the program name takes. For root, memory,
  // store and program "tessaly" this gives "tessaly memory store".
  for (std::size_t i = 1; i < path.size(); ++i) {
    out += ' ';
    out += path[i]->name;
  }
  return out;
}

std::string usage_line(std::string_view program, const std::vector<const CommandDef*>& path) {
  const CommandDef& cmd = *path.back();
  std::string out = "Usage: " + command_path(program, path);
  // "[OPTIONS]" appears when any option is optional, or when there are none at all, since -h is
  // always accepted. Required options are then spelled out, so `mission` yields "Usage: tessaly
  // mission [OPTIONS] --name <NAME>".
  const bool has_optional = std::any_of(cmd.options.begin(), cmd.options.end(),
                                        [](const auto& o) { return !o.required; });
  if (has_optional || cmd.options.empty()) out += " [OPTIONS]";
  for (const auto& o : cmd.options) {
    if (o.required) out += fmt::format(" {}", option_label(o));
  }
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::string help_text(std::string_view program, const std::vector<const CommandDef*>& path) {
  const CommandDef& cmd = *path.back();
  // Only the root lists -V/--version, matching `take`, which accepts it only there.
  const bool top = path.size() == 1;
  std::string out = fmt::format("{}\n\n{}\n", cmd.about, usage_line(program, path));

  if (!cmd.subcommands.empty()) {
    // Column width of the command names. It never drops below 4, so the trailing `help` entry
    // fits; for `memory` the longest name, "recall", makes it 6.
    std::size_t width = 4;  // "help"
    for (const auto& s : cmd.subcommands) width = std::max(width, s.name.size());
    out += "\nCommands:\n";
    for (const auto& s : cmd.subcommands)
      out += fmt::format("  {:<{}}  {}\n", s.name, width, s.about);
    out += fmt::format("  {:<{}}  {}\n", "help", width, kHelpAbout);
  }

  struct Row {
    std::string left;
    std::string help;
  };
  std::vector<Row> rows;
  for (const auto& o : cmd.options) {
    // Four spaces stand in for "-x, " so long names line up whether or not a short name exists,
    // e.g. "    --desktop" beside "-t, --tui".
    std::string left = o.short_name != 0 ? fmt::format("-{}, ", o.short_name) : "    ";
    left += option_label(o);
    std::string help(o.help);
    // The default follows the help after one space, or stands alone when the help is empty:
    // "Configuration file [default: ./tessaly.toml]".
    if (!o.default_value.empty()) {
      help += fmt::format("{}[default: {}]", help.empty() ? "" : " ", o.default_value);
    }
    rows.push_back({left, help});
  }
  rows.push_back({"-h, --help", "Print help"});
  if (top) rows.push_back({"-V, --version", "Print version"});
  // The width covers every row, including the fixed help and version rows, so all descriptions
  // start in one column.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += "\nOptions:\n";
  for (const auto& r : rows) {
    // A row without help, such as the memory and swarm options, is printed bare with no trailing
    // padding.
    if (r.help.empty()) {
      out += fmt::format("  {}\n", r.left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", r.left, width, r.help);
    }
  }
  return out;
}

Exit usage_error(std::string_view program, const std::vector<const CommandDef*>& path,
                 const std::string& problem) {
  // Status 2 on standard error, with the usage line of the command the parser had reached rather
  // than that of the root.
  return Exit{2, true,
              fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                          usage_line(program, path))};
}

// Checked where each argument is taken, so that the usage shown is that of the command the
// argument belongs to.
Exit invalid_utf8(std::string_view program, const std::vector<const CommandDef*>& path) {
  return usage_error(program, path, "invalid UTF-8 was detected in one or more arguments");
}

// Linear search by exact, case-sensitive name. A null result tells the caller to report an
// unrecognized subcommand.
const CommandDef* find_sub(const CommandDef& cmd, std::string_view name) {
  for (const auto& s : cmd.subcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Values of one command's options by long name; flags hold an empty value.
using Values = std::map<std::string, std::string, std::less<>>;

// Returns a copy of the value, or nothing when the option was not given. The map's transparent
// comparator lets a string_view key be looked up without building a string.
std::optional<std::string> get(const Values& v, std::string_view name) {
  if (auto it = v.find(name); it != v.end()) return it->second;
  return std::nullopt;
}

// Called only by `finish` once the last command has no subcommands. Because the root has
// subcommands, the path then holds at least two commands and path[1] is valid.
Commands build(const std::vector<const CommandDef*>& path, const Values& v) {
  const std::string_view top = path[1]->name;
  // Empty for top-level leaves such as `status`, whose branches never read it.
  const std::string_view sub = path.size() > 2 ? path[2]->name : "";
  auto text = [&](std::string_view name) { return get(v, name).value_or(""); };
  if (top == "start") {
    // Flags are tested by presence, since a given flag is stored with an empty value. `config`
    // falls back to the same default that help displays.
    return Start{v.contains("desktop"), v.contains("mobile"), v.contains("tui"),
                 get(v, "config").value_or("./tessaly.toml")};
  }
  if (top == "status") return Status{};
  if (top == "mission") return Mission{text("name"), get(v, "params")};
  if (top == "memory") {
    if (sub == "store") return Memory{MemoryStore{text("key"), text("value")}};
    if (sub == "recall") return Memory{MemoryRecall{text("key")}};
    if (sub == "list") return Memory{MemoryList{get(v, "tag")}};
    // Falls through to `clear`, the only memory leaf not matched above.
    return Memory{MemoryClear{}};
  }
  // Of the top-level names, only `swarm` gets past the branches above. Its last leaf,
  // `disconnect`, is the fall-through.
  if (sub == "connect") return Swarm{SwarmConnect{text("peer")}};
  if (sub == "peers") return Swarm{SwarmPeers{}};
  return Swarm{SwarmDisconnect{text("peer")}};
}

// `help a b`: the help of the named subcommand, on standard output.
ParseOutcome help_command(std::string_view program, std::vector<const CommandDef*> path,
                          const std::vector<std::string>& names) {
  // Walks the names from the command where `help` was typed, descending one subcommand per name:
  // "tessaly memory help store" shows the help of `memory store`. The path is taken by value, so
  // the parser's own path is untouched.
  for (const auto& name : names) {
    if (!utf8::is_valid(name)) return invalid_utf8(program, path);
    // The word `help`, where the current command has subcommands, prints the help of the help
    // command and stops, ignoring any further names. At a leaf it falls through to the lookup and
    // is reported as unrecognized.
    if (name == "help" && !path.back()->subcommands.empty()) {
      return Exit{0, false,
                  fmt::format("{}\n\nUsage: {} help [COMMAND]...\n\nArguments:\n  [COMMAND]...  "
                              "Print help for the subcommand(s)\n",
                              kHelpAbout, command_path(program, path))};
    }
    const CommandDef* sub = find_sub(*path.back(), name);
    if (sub == nullptr)
      return usage_error(program, path, fmt::format("unrecognized subcommand '{}'", name));
    path.push_back(sub);
  }
  // Exit 0 on standard output. With no names this is the help of the command where `help`
  // appeared.
  return Exit{0, false, help_text(program, path)};
}

// The program name in usage lines: the first argument without its directory.
std::string program_name(const std::vector<std::string>& args) {
  // An empty vector falls back to the fixed name. Only '/' counts as a separator, so
  // "/usr/bin/tessaly" becomes "tessaly".
  if (args.empty()) return "tessaly";
  const auto slash = args[0].rfind('/');
  return slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
}

// The option of `cmd` that `arg` ("--name", "--name=value" or "-x") names, null when none, and
// the value given inline with "=".
struct NamedOption {
  const OptionDef* def = nullptr;
  std::optional<std::string> inline_value;
};

NamedOption find_option(const CommandDef& cmd, const std::string& arg) {
  NamedOption found;
  // "--name=value" splits at the first '='. "--name=" yields an empty inline value, and a bare
  // "--" yields an empty name that matches no option.
  if (arg.starts_with("--")) {
    std::string_view name = std::string_view(arg).substr(2);
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      found.inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    for (const auto& o : cmd.options) {
      if (o.long_name == name) found.def = &o;
    }
  } else if (arg.size() == 2) {
    for (const auto& o : cmd.options) {
      if (o.short_name == arg[1]) found.def = &o;
    }
  }
  return found;
}

// One pass over the arguments: each is taken by the command reached so far, then the command
// reached must be complete. A phase that returns an outcome ends the parse.
class Parser {
 public:
  // Keeps a reference to `args`, which must outlive the parser.
  explicit Parser(const std::vector<std::string>& args)
      : args_(args), program_(program_name(args)) {}

  ParseOutcome run() {
    // `next_` is a member so that `take_option` can advance it past a value it consumes; the
    // loop's increment then steps over that value.
    for (next_ = 1; next_ < args_.size(); ++next_) {
      if (auto end = take(args_[next_])) return std::move(*end);
    }
    return finish();
  }

 private:
  // Help, the version, an option of the current command or a word naming a subcommand.
  std::optional<ParseOutcome> take(const std::string& arg) {
    // Checked before anything else, so the error shows the usage of the command reached so far.
    if (!utf8::is_valid(arg)) return invalid_utf8(program_, path_);
    // Help returns as soon as it is seen, so it wins over anything later on the line, even an
    // unknown option.
    if (arg == "-h" || arg == "--help") return Exit{0, false, help_text(program_, path_)};
    if (path_.size() == 1 && (arg == "-V" || arg == "--version")) {
      return Exit{0, false, fmt::format("tessaly {}\n", kVersion)};
    }
    // A lone "-" is not an option and goes to `take_word`.
    if (arg.size() > 1 && arg[0] == '-') return take_option(arg);
    return take_word(arg);
  }

  // A flag, or an option with its value inline or in the next argument.
  std::optional<ParseOutcome> take_option(const std::string& arg) {
    auto [opt, value] = find_option(*path_.back(), arg);
    if (opt == nullptr) return error(fmt::format("unexpected argument '{}' found", arg));
    const std::string name(opt->long_name);
    // Repeats are keyed by long name, so "-n a --name b" also counts as a repeat.
    if (values_.contains(name)) {
      return error(
          fmt::format("the argument '{}' cannot be used multiple times", option_label(*opt)));
    }
    if (opt->value_name.empty()) {
      if (value) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 *value, option_label(*opt)));
      }
      values_.emplace(name, "");
      return std::nullopt;
    }
    if (!value) {
      // The next argument is taken as the value when it is empty, does not start with '-', or is
      // exactly "-". So "--params -1" fails for a missing value, while "--params=-1" is accepted.
      const bool next_is_value =
          next_ + 1 < args_.size() &&
          (args_[next_ + 1].empty() || args_[next_ + 1][0] != '-' || args_[next_ + 1] == "-");
      if (!next_is_value) {
        return error(
            fmt::format("a value is required for '{}' but none was supplied", option_label(*opt)));
      }
      value = args_[++next_];
      // The consumed value is checked here because the main loop will skip over it.
      if (!utf8::is_valid(*value)) return invalid_utf8(program_, path_);
    }
    values_.emplace(name, std::move(*value));
    return std::nullopt;
  }

  // A word: a subcommand of the current command, or `help` and the names after it.
  std::optional<ParseOutcome> take_word(const std::string& arg) {
    const CommandDef& cmd = *path_.back();
    // A word at a leaf command has nowhere to go.
    if (cmd.subcommands.empty()) return error(fmt::format("unexpected argument '{}' found", arg));
    if (arg == "help") {
      // `help` takes every remaining argument as a subcommand name, so "help --foo" reports
      // '--foo' as an unrecognized subcommand.
      return help_command(program_, path_,
                          std::vector<std::string>(
                              args_.begin() + static_cast<std::ptrdiff_t>(next_) + 1, args_.end()));
    }
    const CommandDef* sub = find_sub(cmd, arg);
    if (sub == nullptr) return error(fmt::format("unrecognized subcommand '{}'", arg));
    path_.push_back(sub);
    return std::nullopt;
  }

  // After the last argument: a command without subcommands, with every required option.
  ParseOutcome finish() const {
    const CommandDef& cmd = *path_.back();
    if (!cmd.subcommands.empty()) {
      // No subcommand given: the command's help, as an error.
      return Exit{2, true, help_text(program_, path_)};
    }
    // Collected in grammar order, so one error reports every absent required option, each indented
    // on its own line.
    std::vector<std::string> missing;
    for (const auto& o : cmd.options) {
      if (o.required && !values_.contains(o.long_name)) missing.push_back("  " + option_label(o));
    }
    if (!missing.empty()) {
      std::string problem = "the following required arguments were not provided:";
      for (const auto& m : missing) problem += "\n" + m;
      return error(problem);
    }
    return Cli{build(path_, values_)};
  }

  Exit error(const std::string& problem) const { return usage_error(program_, path_, problem); }

  const std::vector<std::string>& args_;
  std::string program_;
  // Starts at the root. `take_word` pushes each subcommand entered, and the last element is always
  // the command taking arguments.
  std::vector<const CommandDef*> path_{&grammar()};
  // One map serves the whole path; in this grammar only leaf commands have options, so names
  // cannot clash across levels.
  Values values_;
  std::size_t next_ = 1;  // the argument being taken
};

}  // namespace

// The temporary `Parser` lives until `run` returns, so its reference to `args` stays valid
// throughout.
ParseOutcome parse(const std::vector<std::string>& args) { return Parser(args).run(); }

}  // namespace tessaly::cli
