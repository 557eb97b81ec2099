// dtio: look into, check, repair, fill and read dataset files from the shell.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "dtio_import/import_file.h"
#include "report.h"

// What the help of every command that reads a set says of it.
#define DTIO_SET_NOTE                                                                \
  "A SET (a folder holding manifest.json or named *.dioset, or its\n"                \
  "manifest.json) is opened with the set library, which checks the manifest\n"       \
  "and every shard against it; a failure names the shard and exits 1.  A shard\n"    \
  "path that leads outside the set's folder (a symbolic link out of it) is\n"       \
  "refused unless --allow-outside-links is given (a set assembled from links\n"     \
  "on purpose); no shard may be a FIFO or a device, or another shard's file.\n"

namespace dtio_tool {

const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"info", "show a file's header and what its size implies, or a set's shards",
       "usage: dtio info FILE|SET [--json]\n"
       "\n"
       "Shows the header fields, whether the magic word is right, the record\n"
       "size, the file size and what it implies: whole records present beyond\n"
       "nRecs (a writer that never closed the file), a truncated last record,\n"
       "a file shorter than its header says.  Exits 1 when FILE is not a\n"
       "dataset or is shorter than its header says (the fields are shown).\n"
       "The column and class names that import kept beside FILE follow.\n"
       "\n"
       "For a SET: its shape, its totals (records, lists, bytes) and a table of\n"
       "its shards (first global ID, records, lists, bytes, path), then the names\n"
       "kept in its folder (names.json).\n"
       "\n"
       DTIO_SET_NOTE "\n"
       "  --json   one JSON object on stdout\n",
       {{"json", false}, {"allow-outside-links", false}}, 1, runInfo},
      {"check", "verify a header against the file, or every shard of a set",
       "usage: dtio check FILE|SET\n"
       "\n"
       "Verifies the header against the file: the magic word, the record shape,\n"
       "the file size, and the list counters against the flag words of the\n"
       "records present.  Exits 0 only for a consistent dataset.\n"
       "\n"
       "The report goes to standard output: one line per problem, then one per\n"
       "note, or the line 'FILE: consistent: ...'.  When there is a problem the\n"
       "only line on standard error says how many (exit 1); a file that cannot\n"
       "be read at all gets its one line on standard error alone.\n"
       "\n"
       "Problems besides wrong counters: whole records after the count of a\n"
       "header still as written at creation (the writer never closed the file)\n"
       "or of a header written back at close (a writer that continued the\n"
       "dataset may have died before closing it; continuing it again would\n"
       "overwrite them): 'dtio repair FILE' counts them in.  A file of more than\n"
       "2^31 - 1 bytes, which set-up refuses.  Noted only: a trailing piece\n"
       "shorter than a record, an unusual dataOff word.\n"
       "\n"
       "For a SET: the manifest is verified (every shard present, of the size,\n"
       "header CRC-32 and counts it records; a failure names the shard, exit 1),\n"
       "every shard is read whole and its bytes checked against the CRC-32C the\n"
       "manifest records (manifests written before it was kept have none; the\n"
       "last line says so), then every shard is checked as one file, its lines\n"
       "prefixed by its path, and the last line is 'SET: consistent set: ...'; a\n"
       "problem in any shard gives the summary line on standard error and exit 1.\n"
       "A shard path that leads outside the set's folder is refused unless\n"
       "--allow-outside-links is given.\n",
       {{"allow-outside-links", false}}, 1, runCheck},
      {"repair", "recount the header of a file whose writer died before closing it",
       "usage: dtio repair FILE [--force]\n"
       "\n"
       "Recounts nRecs and the list counters from the whole records present; a\n"
       "trailing partial record is left out of the count, and so is every record\n"
       "beyond 2^31 - 1 bytes.  Repairs a header still as written at creation\n"
       "(the writer never closed the file) and a header written back at close\n"
       "that whole records follow (a writer that continued the dataset died).\n"
       "The header is rewritten only after the scan succeeded, and only when the\n"
       "file can be opened for update; its old 44 bytes are kept in FILE.hdr.bak\n"
       "(which must not exist yet; it is removed again when the repair fails).\n"
       "Refuses a file that does not begin with the dataset magic.\n"
       "\n"
       "  --force  also recount a closed header that no whole records follow\n"
       "           (a file shorter than its count, counters that disagree)\n",
       {{"force", false}}, 1, runRepair},
      {"import", "make a dataset or a set from a CSV file",
       "usage: dtio import CSV OUT --inputs COLS (--outputs COLS | --label COL)\n"
       "                  [--list-column COL | --split A/B/C [--seed S]]\n"
       "                  [--header | --no-header] [--delimiter C] [--tag N]\n"
       "                  [--classes first-seen|sorted|A,B,C] [--allow-one-class]\n"
       "                  [--force] [--shard-size SIZE [--no-sync]]\n"
       "\n"
       "CSV is a regular file, or '-' for standard input (copied to an anonymous\n"
       "temporary file first, since the CSV is read twice).  Columns (COLS) are\n"
       "header names or 1-based numbers, separated by commas; ranges like 2-5 or\n"
       "x1-x4 are allowed; a name that two header columns carry must be given by\n"
       "number.  The header row is detected (a first row without any number; the\n"
       "line taken is named on stderr) unless --header or --no-header says so.\n"
       "The delimiter (comma, semicolon or tab) is detected unless --delimiter\n"
       "gives it.  Fields may be quoted (\"\" for a quote inside); a quoted field\n"
       "may hold the delimiter and line ends.  Lines end in LF, CR LF or CR.\n"
       "\n"
       "Inputs and outputs are stored as float32; the library moves input words\n"
       "without interpreting them, so an input word holds the float32 bits.  Each\n"
       "value is rounded to the nearest float32, so a value too small for float32\n"
       "becomes a subnormal or 0; a value whose rounding passes the largest float32\n"
       "(about 3.4e38) is refused as out of float32 range.\n"
       "\n"
       "  --inputs COLS       input columns, in this order\n"
       "  --outputs COLS      output columns, in this order\n"
       "  --label COL         a class-label column instead of --outputs: one-hot\n"
       "                      outputs, one slot per class (listed on stderr)\n"
       "  --classes ORDER     the classes' order: first-seen (the default), sorted\n"
       "                      (byte order of the labels), or the labels themselves,\n"
       "                      A,B,C (quoted as CSV fields where a label holds a comma\n"
       "                      or a quote): the slots in that order, a label of the\n"
       "                      file not listed refused with its line, a listed class\n"
       "                      the file lacks noted (it keeps its slot)\n"
       "  --allow-one-class   write a label column with one class (set-up refuses\n"
       "                      such a dataset, -167); refused without it\n"
       "  --list-column COL   the lists of each row: a flag word 0-7 (bit 0x1 list 0,\n"
       "                      0x2 list 1, 0x4 list 2) or train, validate, test\n"
       "  --split A/B/C       the rows go into lists 0, 1, 2 at random in these\n"
       "                      percentages (adding up to 100; C may be left out), with\n"
       "                      exact counts: leftover rows go to the largest\n"
       "                      remainders; --seed S, default 1\n"
       "                      Without either, every row goes into list 0.\n"
       "  --tag N             the header's tag (default 0)\n"
       "  --force             replace OUT if it exists (never a directory; with\n"
       "                      --shard-size only a set folder)\n"
       "  --shard-size SIZE   write a set: OUT is a folder (by convention\n"
       "                      NAME.dioset; any other name is used as given) of\n"
       "                      shards part-00000.dio, ... of at most SIZE bytes each\n"
       "                      (K, M, G: 2^10, 2^20, 2^30; each shard below 2^31\n"
       "                      bytes and at least one record), the names in\n"
       "                      OUT/names.json, and manifest.json written last.  The\n"
       "                      records and lists are those of the single file.\n"
       "  --no-sync           with --shard-size: do not wait for the shards, the\n"
       "                      folder and the manifest to reach the device before the\n"
       "                      manifest is named (by default they do, so that a set\n"
       "                      whose manifest survives a loss of power is whole);\n"
       "                      for scratch data\n"
       "\n"
       "Besides OUT, import writes OUT.dio.json (OUT's final .dio, if any, is not\n"
       "repeated): the column names, the class labels in slot order and the\n"
       "options; info, stats and export show the names from it.\n"
       "\n"
       "A bad row stops the import with its line number and column; nothing is\n"
       "left under OUT's name: the dataset is written under OUT.tmpPID in the same\n"
       "folder and renamed at the end, and removed on a failure, on SIGINT, SIGTERM\n"
       "or SIGHUP (the signal then ends the command), and by a later import of OUT\n"
       "when process PID is gone.  A dataset above 2 GiB - 1 bytes is refused before\n"
       "anything is written (with --shard-size that bounds each shard only).\n"
       "Memory does not grow with the number of rows.\n"
       "\n"
       "A set is written into the folder OUT.tmpPID beside OUT, shard after shard,\n"
       "then its manifest; the folder is removed on a failure or a signal, and\n"
       "takes OUT's place only when complete: an older set at OUT is swapped out\n"
       "in one step where the system can (Linux), else renamed away just before,\n"
       "and then removed with every file in its folder.\n",
       importOptions(), 2, runImport},
      {"shard", "split a dataset file into a set",
       "usage: dtio shard FILE OUT --shard-size SIZE [--force] [--no-sync]\n"
       "\n"
       "Writes the records of FILE, in order, into the set folder OUT (by\n"
       "convention NAME.dioset): shards part-00000.dio, ... of at most SIZE bytes\n"
       "each (K, M, G: 2^10, 2^20, 2^30; each shard below 2^31 bytes and at least\n"
       "one record), with FILE's tag and with the header counters of each shard's\n"
       "own records, then manifest.json.  Records and flag words are copied as\n"
       "they are (flag bits the library never stores are dropped, with a note).\n"
       "The names import kept beside FILE go into OUT/names.json.  The set is\n"
       "written in OUT.tmpPID and takes OUT's place only when complete, as with\n"
       "'import --shard-size'.\n"
       "\n"
       "  --shard-size SIZE  the largest shard, in bytes (required)\n"
       "  --force            replace OUT if it is a set folder\n"
       "  --no-sync          do not wait for the set to reach the device before its\n"
       "                     manifest is named (see 'import --no-sync')\n",
       {{"shard-size", true}, {"force", false}, {"no-sync", false}}, 2, runShard},
      {"join", "write a set's records into one dataset file",
       "usage: dtio join SET OUT [--force]\n"
       "\n"
       "Writes the records of SET in global-ID order into the dataset file OUT,\n"
       "byte for byte as the shards hold them, with the first shard's tag, and\n"
       "the set's names (names.json) into OUT's names file.  Refused when the\n"
       "result would pass 2^31 - 1 bytes, the limit of one file, and when a\n"
       "shard's bytes differ from the CRC-32C the manifest records.  OUT is\n"
       "written under OUT.tmpPID and renamed into place (removed on a failure or\n"
       "a signal).\n"
       "\n"
       DTIO_SET_NOTE "\n"
       "  --force   replace OUT if it exists (never a directory)\n",
       {{"force", false}, {"allow-outside-links", false}}, 2, runJoin},
      {"publish", "copy a set to a folder or file:// URL for readers to fetch",
       "usage: dtio publish SET DEST [--force]\n"
       "\n"
       "Copies SET to DEST, a folder or a file:// URL (file:///absolute/path)\n"
       "that a web server or a mount shares: every shard is first read whole and\n"
       "checked against the CRC-32C the manifest records, then the shards are\n"
       "copied, names.json, and manifest.json last, each under a temporary name\n"
       "renamed into place, so that a reader never sees a manifest naming a\n"
       "shard that is not complete.  Other URLs (s3://, gs://, ...): Python's\n"
       "'python3 -m qorv_dtio publish SET URL' (fsspec) publishes the same way.\n"
       "\n"
       DTIO_SET_NOTE "\n"
       "  --force   replace a set already at DEST (its readers may see shards\n"
       "            change under the old manifest while it runs)\n",
       {{"force", false}, {"allow-outside-links", false}}, 2, runPublish},
      {"export", "write records as CSV on stdout",
       "usage: dtio export FILE|SET [--list K] [--header]\n"
       "\n"
       "Writes one CSV row per record in file order: the flag word, the inputs\n"
       "(read as float32) and the outputs.  Each float is the shortest text that\n"
       "reads back to the same bits: 10, 1000, 0.1, 123456.79, in scientific form\n"
       "where that is shorter (1e+05, 2.5e-07), fixed on a tie; nan, inf, -inf.\n"
       "\n"
       "  --list K   only the records of list K (0, 1, 2; 3 is list 0 then list 1)\n"
       "  --header   a first row of column names: flags, then the names import\n"
       "             kept beside FILE (FILE.dio.json), or in1.., out1..\n"
       "\n"
       "For a SET: its records in global-ID order, shard after shard (list 3:\n"
       "the set's whole list 0, then its list 1); the names are those of the\n"
       "set's names.json.  Every shard is first read whole and checked against\n"
       "the CRC-32C the manifest records (nothing is written when one differs).\n"
       "\n"
       DTIO_SET_NOTE,
       {{"list", true}, {"header", false}, {"allow-outside-links", false}}, 1, runExport},
      {"stats", "run set-up and show what it found",
       "usage: dtio stats FILE|SET [--memory | --packed COLS | --file] [--json]\n"
       "\n"
       "Sets the dataset up and shows its findings: the four flags (classes,\n"
       "probabilities, one-hot, statistics), per output slot the mean, minimum,\n"
       "maximum and weight, and the classes with their patterns and counts.\n"
       "There are nOut slots, or 2 when nOut is 1 (slot 1 stands for 1 - output).\n"
       "A class is followed by its label when import kept the names.\n"
       "\n"
       "For a SET: the findings merged over its shards, in the same form; the\n"
       "means are summed in double and rounded once (more accurate than a single\n"
       "file's running float sum); a set is set up in file mode unless --memory\n"
       "or --packed is given.\n"
       "\n"
       DTIO_SET_NOTE "\n"
       "  --memory        load the records into memory (the default for a file)\n"
       "  --packed COLS   load only these inputs (1-based numbers, ranges)\n"
       "  --file          keep the records in the file\n"
       "  --json          one JSON object on stdout\n",
       {{"memory", false}, {"packed", true}, {"file", false}, {"json", false}, {"allow-outside-links", false}},
       1, runStats},
      {"draw", "print the record IDs the cursors hand out",
       "usage: dtio draw FILE|SET --list K --count N [--seed S] [--shuffle] [--no-wrap]\n"
       "\n"
       "Sets the dataset up and prints, one per line, the next N record IDs of\n"
       "list K (0 to 3).  Lists start in file order; a used-up list is rewound,\n"
       "and list 0 reshuffled, unless --no-wrap stops at its end.\n"
       "\n"
       "For a SET the IDs are global, and the orders are the set's epochs (a\n"
       "function of the seed and the epoch only): epoch 0 in file order, or\n"
       "shuffled with --shuffle (list 0), then each wrap the next epoch, list 0\n"
       "shuffled.  They are not the single file's cursor shuffles.\n"
       "\n"
       DTIO_SET_NOTE "\n"
       "  --seed S    the generator word's starting value (default 1); any value,\n"
       "              0 too, gives its own shuffles\n"
       "  --shuffle   rewind with shuffling before the first draw (list 0)\n"
       "  --no-wrap   stop at the end of the list\n",
       {{"list", true}, {"count", true}, {"seed", true}, {"shuffle", false}, {"no-wrap", false},
        {"allow-outside-links", false}},
       1, runDraw},
  };
  return table;
}

namespace {

// The caller picks the stream: standard error when the command was missing, standard output when
// help was asked for. A pipe or a redirected file therefore receives the overview only on request.
void printOverview(std::FILE *to) {
  // The text is itself the format string, here and in the last call of this function, so a percent
  // sign added to it would have to be doubled.
  std::fprintf(to,
               "usage: dtio COMMAND [ARGS]\n"
               "\n"
               "Looks into, checks, repairs, fills and reads dataset files and sets.\n"
               "\n"
               "commands:\n");
  // Names are padded to eight columns to line up the summaries: import has six letters and gets
  // two blanks more, plus the fixed one. A name longer than eight would push its own summary to
  // the right. Both fields go to %s and so must be plain C strings.
  for (const Command &c : commands()) std::fprintf(to, "  %-8s %s\n", c.name, c.summary);
  // Scripts rely on the exit statuses listed in this text, so it has to agree with the constants
  // that main() and the commands return.
  std::fprintf(to,
               "\n"
               "'dtio COMMAND --help' tells more; 'dtio --version' prints the version.\n"
               "Exit status: 0 success, 1 failure, 2 usage error.  Datasets must be\n"
               "regular files (a directory, a FIFO or a device is refused).  A set is\n"
               "a folder holding manifest.json or named *.dioset, or its manifest.json\n"
               "(info, check, stats, export, draw, join).\n");
}

}  // namespace
}  // namespace dtio_tool

// Settles the first argument in a fixed order: none at all, a word for help, --version, then a
// command from the table. For a command it parses the remaining arguments, answers --help, checks
// the number of positional arguments, runs the function and flushes standard output. Mistakes
// found on the way there end in usageError(), before the command's function has touched a file.
int main(int argc, char **argv) {
  using namespace dtio_tool;
  // Must come before argv[1] is used: with no arguments that entry is a null pointer, from which
  // no std::string may be made.
  if (argc < 2) {
    printOverview(stderr);
    // A bare dtio counts as a usage error although it prints the same overview as --help, so a
    // script that lost its arguments does not see success.
    return kExitUsage;
  }
  std::string name = argv[1];
  // These words are looked at before the table, so a command with one of these names could never
  // be reached.
  if (name == "--help" || name == "-h" || name == "help") {
    // Only the plain word takes a topic: 'dtio help import' shows the help of import, while 'dtio
    // --help import' ignores the second word and shows the overview. Arguments after the topic are
    // ignored too.
    if (name == "help" && argc > 2) {
      // The topic must be a whole command name. The std::string made from argv[2] turns the
      // comparison into one of characters; two C strings would be compared by address.
      for (const Command &c : commands())
        if (c.name == std::string(argv[2])) {
          // fputs writes the text as it stands, so a help text may contain percent signs, unlike
          // the overview. It adds no line end either, so each text must finish with its own.
          std::fputs(c.help, stdout);
          return kExitOk;
        }
      // Reached when the loop has found no row for the topic: 'dtio help foo' complains about foo
      // and does not fall back to the overview.
      return usageError("", std::string("no command '") + argv[2] + "'");
    }
    printOverview(stdout);
    return kExitOk;
  }
  // Recognised only as the first argument. After a command name the same word goes to parseArgs()
  // with that command's options.
  if (name == "--version") {
    std::printf("dtio %s\n", DTIO_TOOL_VERSION);
    return kExitOk;
  }
  // Once a row matches, each path through the rest of the body returns, so at most one command
  // runs, and the line after the loop is reached only when no row fitted.
  for (const Command &c : commands()) {
    // The match is exact and minds upper and lower case; a shortened name such as imp is not
    // completed to import.
    if (name != c.name) continue;
    Args args;
    std::string error;
    // Parsing starts at index 2, behind the program's name and the command's. In 'dtio draw FILE
    // --list 0 --count 5' the first argument handed over is FILE. The row's own options go along,
    // so an option of one command is not thereby known to another.
    if (!parseArgs(argc, argv, 2, c.options, args, error)) return usageError(c.name, error);
    // Asked before the positional arguments are counted, so that 'dtio import --help' works
    // without a CSV and an output. It comes after parsing, however, so a command line that
    // parseArgs() rejects gives a usage error even with --help in it. The rows do not list help
    // among their options, so this test relies on parseArgs() to recognise it.
    if (args.has("help")) {
      std::fputs(c.help, stdout);
      return kExitOk;
    }
    // The commands count on this test: importCsv(), for instance, reads positional[0] and
    // positional[1] without looking at the size. The number must match exactly, so a command with
    // an optional positional argument would need a different rule here. What the options' values
    // mean is left to the command, as importCsv() does for shard-size.
    if (args.positional.size() != c.positionals) {
      // 'dtio import data.csv' has one argument of two and is told that some are missing; 'dtio
      // info a b' has two where one is wanted and is told there are too many.
      return usageError(c.name, args.positional.size() < c.positionals ? "missing arguments"
                                                                        : "too many arguments");
    }
    int status = c.run(args);
    // Standard output is usually buffered, so a full disk or a closed pipe may show up only when
    // the rest is pushed out. Without this flush a cut-off export could still end with status 0.
    // The flush is done whatever the status, because it stands first in the condition, but it
    // changes the result only of a command that had succeeded.
    if (std::fflush(stdout) != 0 && status == kExitOk) {
      // errno is read straight after the failed flush, before another library call can replace it.
      // The message goes to standard error, since standard output is the stream that failed.
      std::fprintf(stderr, "dtio: standard output: %s\n", std::strerror(errno));
      return kExitFailure;
    }
    // A command's own failure is passed on as it is, even if the flush failed as well, so the
    // first cause decides the exit status.
    return status;
  }
  // Options in front of the command end here too: 'dtio --json info FILE' is answered with no
  // command '--json', because the first argument is taken as the name whatever it looks like.
  return usageError("", "no command '" + name + "'");
}
