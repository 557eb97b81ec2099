#include "args.h"

namespace dtio_tool {

bool parseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
               Args &args, std::string &error) {
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      // A lone "-" is positional, but "-5" is refused as an option unless it follows "--".
      if (!optionsEnded && arg.size() > 1 && arg[0] == '-' && arg != "-") {
        if (arg == "-h") {
          args.set("help", "");
          continue;
        }
        error = "unknown option " + arg;
        return false;
      }
      args.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string inlineValue;
    // Tells "--list=" (an empty value) from "--list", which takes the next argument.
    bool hasInline = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
      hasInline = true;
    }
    if (name == "help") {
      args.set("help", "");
      continue;
    }
    const OptionDef *def = nullptr;
    for (const OptionDef &d : defs)
      if (name == d.name) def = &d;
    if (def == nullptr) {
      error = "unknown option --" + name;
      return false;
    }
    if (!def->takesValue) {
      if (hasInline) {
        error = "option --" + name + " takes no value";
        return false;
      }
      args.set(name, "");
      continue;
    }
    if (hasInline) {
      args.set(name, inlineValue);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, so "--list -1" yields "-1".
      args.set(name, argv[++i]);
    } else {
      error = "option --" + name + " needs a value";
      return false;
    }
  }
  return true;
}

}  // namespace dtio_tool
