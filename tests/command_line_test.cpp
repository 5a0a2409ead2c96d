// The command line: what each list of arguments asks for, and how the process ends.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line/command_line.h"

namespace {

using Request = platform::CommandLine::Request;

// Runs lists of arguments through the readers of two programs, the terminal one and the web one,
// and compares the request, refusal text, door path and descriptors each returns. The tables hold
// the rules: a row is one argument list with the whole result expected of it, and a failure names
// the row by its arguments. The later tests call follow_command_line with an argv as main gets it:
// either it ends the process, which is watched from outside in a child, or it returns and
// door_drop_file tells the path it kept. Help and version texts are checked for shape, not
// wording.
struct ArgumentsCase {
    std::vector<std::string_view> arguments;
    Request request;
    // Compared whole, so a change of wording in the program must be made here too. Empty when
    // nothing is refused.
    std::string refusal;
    // Expected only where the request is run: '--door a --help' and every refusal leave it empty.
    std::string door = {};
    // Holds for refusals too, and wherever --door stands: 'extra --door a' is refused for 'extra'
    // yet still sets it, so reading must go on past the first bad argument.
    bool for_caller = false;  // --door given: the lines go to standard output
};

// The arguments as a failure names them: [--door][a].
std::string listed(const std::vector<std::string_view>& arguments) {
    std::string text;
    // The brackets tell an empty argument, printed as [], from an empty list, which prints
    // nothing.
    for (std::string_view argument : arguments) text += "[" + std::string(argument) + "]";
    return text;
}

// What is asked for does not depend on order: a refusal wins over help, help over version, version
// over the terminal report, and that over a plain run. After --door, '-' is taken as a path but
// '--version' is not, so a forgotten path is refused instead of swallowing the next option.
TEST(CommandLine, EachListOfArgumentsAsksForWhatTheTableSays) {
    using namespace std::string_view_literals;
    // Fields left off the end of a row take their defaults. The row with a zero byte needs the sv
    // suffix, as a plain literal would end at the zero and pass just 'a'. A backslash is escaped
    // as well, so the shown form has one reading: a, line feed, b, backslash, c comes out as
    // a\x0ab\x5cc.
    const ArgumentsCase cases[] = {
        {{}, Request::run, ""},
        {{"--help"}, Request::help, ""},
        {{"--version"}, Request::version, ""},
        {{"--version", "--help"}, Request::help, ""},
        {{"--help", "--version", "--help"}, Request::help, ""},
        {{"--terminal-report"}, Request::terminal_report, ""},
        {{"--terminal-report", "--version"}, Request::version, ""},
        {{"--door", "n/DOOR32.SYS", "--terminal-report"}, Request::terminal_report, "", "", true},
        // A bad argument anywhere refuses, the first one named.
        {{"--help", "extra"},
         Request::refuse,
         "kavro-appgen: unknown argument 'extra'; try --help"},
        {{"--version", "x", "y"},
         Request::refuse,
         "kavro-appgen: unknown argument 'x'; try --help"},
        // Only the whole names, in their case.
        {{"-h"}, Request::refuse, "kavro-appgen: unknown argument '-h'; try --help"},
        {{"--hel"}, Request::refuse, "kavro-appgen: unknown argument '--hel'; try --help"},
        {{"--help=yes"},
         Request::refuse,
         "kavro-appgen: unknown argument '--help=yes'; try --help"},
        {{"--VERSION"}, Request::refuse, "kavro-appgen: unknown argument '--VERSION'; try --help"},
        {{"--"}, Request::refuse, "kavro-appgen: unknown argument '--'; try --help"},
        {{""}, Request::refuse, "kavro-appgen: unknown argument ''; try --help"},
        // Bytes that could steer the terminal or break the line are shown as \xNN.
        {{"\x1b[2J"}, Request::refuse, "kavro-appgen: unknown argument '\\x1b[2J'; try --help"},
        {{"a\nb\\c"},
         Request::refuse,
         "kavro-appgen: unknown argument 'a\\x0ab\\x5cc'; try --help"},
        {{"a\0b"sv}, Request::refuse, "kavro-appgen: unknown argument 'a\\x00b'; try --help"},
        {{"\xc3\xa9\x7f"},
         Request::refuse,
         "kavro-appgen: unknown argument '\\xc3\\xa9\\x7f'; try --help"},
        // A door: the path after --door or its =, once; any refusal then goes to the caller.
        {{"--door", "/bbs/node1/DOOR32.SYS"}, Request::run, "", "/bbs/node1/DOOR32.SYS", true},
        {{"--door=node2/door.sys"}, Request::run, "", "node2/door.sys", true},
        {{"--door", "-"}, Request::run, "", "-", true},
        {{"--door"},
         Request::refuse,
         "kavro-appgen: --door needs the path of the node's drop file; try --help",
         "",
         true},
        {{"--door="},
         Request::refuse,
         "kavro-appgen: --door needs the path of the node's drop file; try --help",
         "",
         true},
        {{"--door", "--version"},
         Request::refuse,
         "kavro-appgen: --door needs the path of the node's drop file; try --help",
         "",
         true},
        {{"--door", "a", "--door=b"},
         Request::refuse,
         "kavro-appgen: --door is given twice; try --help",
         "",
         true},
        {{"extra", "--door", "a"},
         Request::refuse,
         "kavro-appgen: unknown argument 'extra'; try --help",
         "",
         true},
        {{"--door", "a", "--help"}, Request::help, "", "", true},
        {{"--doors"}, Request::refuse, "kavro-appgen: unknown argument '--doors'; try --help"},
    };
    for (const ArgumentsCase& c : cases) {
        // The :: is needed: the variable hides the function of the same name from its own
        // initializer.
        const std::string listed = ::listed(c.arguments);
        const platform::CommandLine line = platform::read_command_line(c.arguments);
        EXPECT_EQ(line.request, c.request) << listed;
        EXPECT_EQ(line.refusal, c.refusal) << listed;
        EXPECT_EQ(line.door, c.door) << listed;
        EXPECT_EQ(line.for_caller, c.for_caller) << listed;
    }
}

// The web machine takes --help, --version, and --websocket FD or --spawner FD; what the
// terminal's takes is unknown to it.
TEST(CommandLine, TheWebMachineTakesHelpVersionAndOneDescriptor) {
    // These rows give no descriptor, so the loop expects -1 for both. '--door' is refused by its
    // own name and the path after it is not mentioned, the first bad argument being the one named.
    const ArgumentsCase cases[] = {
        {{}, Request::run, ""},
        {{"--help"}, Request::help, ""},
        {{"--version"}, Request::version, ""},
        {{"--version", "--help"}, Request::help, ""},
        {{"--door", "n/DOOR32.SYS"},
         Request::refuse,
         "kavro-web-machine: unknown argument '--door'; try --help"},
        {{"--terminal-report"},
         Request::refuse,
         "kavro-web-machine: unknown argument '--terminal-report'; try --help"},
        {{"--help", "\x1b[2J"},
         Request::refuse,
         "kavro-web-machine: unknown argument '\\x1b[2J'; try --help"},
    };
    for (const ArgumentsCase& c : cases) {
        const std::string listed = ::listed(c.arguments);
        const platform::CommandLine line = platform::read_web_command_line(c.arguments);
        EXPECT_EQ(line.request, c.request) << listed;
        EXPECT_EQ(line.refusal, c.refusal) << listed;
        EXPECT_EQ(line.door, "") << listed;
        EXPECT_EQ(line.websocket_end_fd, -1) << listed;
        EXPECT_EQ(line.spawner_fd, -1) << listed;
    }
    // The descriptor the end message's copy goes to, or the spawner's socket: 3 and up (0-2
    // are the page's and the server's log), a number and nothing else, given once; and not
    // both, a spawner being no run.
    const struct {
        std::vector<std::string_view> arguments;
        // -1 when not given and also after any refusal: '--websocket 4 --websocket 5' does not
        // keep the 4.
        int websocket_fd;
        int spawner_fd;
        // Just the start of the message after the program's name; empty means the row is accepted
        // as a run.
        std::string_view refusal;  // what the refusal names, when refused
        // Last and defaulted, so that rows without --control can leave it off. It may go with
        // --websocket, even on the same number (3 and 3), but not with --spawner.
        int control_fd = -1;
    } descriptors[] = {
        {{"--websocket", "3"}, 3, -1, ""},
        {{"--websocket", "1023"}, 1023, -1, ""},
        {{"--websocket", "2"}, -1, -1, "--websocket needs"},
        {{"--websocket", "1024"}, -1, -1, "--websocket needs"},
        {{"--websocket", "3x"}, -1, -1, "--websocket needs"},
        {{"--websocket", ""}, -1, -1, "--websocket needs"},
        {{"--websocket"}, -1, -1, "--websocket needs"},
        {{"--websocket", "--help"}, -1, -1, "--websocket needs"},
        {{"--websocket", "4", "--websocket", "5"}, -1, -1, "--websocket is given twice"},
        {{"--spawner", "3"}, -1, 3, ""},
        {{"--spawner", "1023"}, -1, 1023, ""},
        {{"--spawner", "2"}, -1, -1, "--spawner needs"},
        {{"--spawner", "1024"}, -1, -1, "--spawner needs"},
        {{"--spawner", "-3"}, -1, -1, "--spawner needs"},
        {{"--spawner", " 5"}, -1, -1, "--spawner needs"},
        {{"--spawner"}, -1, -1, "--spawner needs"},
        {{"--spawner", "4", "--spawner", "4"}, -1, -1, "--spawner is given twice"},
        {{"--spawner", "4", "--websocket", "5"}, -1, -1, "--spawner cannot be given with"},
        {{"--websocket", "5", "--spawner", "4"}, -1, -1, "--spawner cannot be given with"},
        {{"--control", "3"}, -1, -1, "", 3},
        {{"--websocket", "3", "--control", "3"}, 3, -1, "", 3},
        {{"--control", "4", "--websocket", "5"}, 5, -1, "", 4},
        {{"--control", "2"}, -1, -1, "--control needs"},
        {{"--control", "4", "--control", "4"}, -1, -1, "--control is given twice"},
        {{"--control", "4", "--spawner", "5"}, -1, -1, "--spawner cannot be given with"},
    };
    for (const auto& c : descriptors) {
        const std::string listed = ::listed(c.arguments);
        const platform::CommandLine line = platform::read_web_command_line(c.arguments);
        EXPECT_EQ(line.websocket_end_fd, c.websocket_fd) << listed;
        EXPECT_EQ(line.spawner_fd, c.spawner_fd) << listed;
        EXPECT_EQ(line.control_fd, c.control_fd) << listed;
        EXPECT_EQ(line.request, c.refusal.empty() ? Request::run : Request::refuse) << listed;
        if (!c.refusal.empty()) {
            // Only the two ends of the message are held, here and below; the words between may
            // change freely.
            EXPECT_TRUE(line.refusal.starts_with("kavro-web-machine: " + std::string(c.refusal)))
                << listed << ": " << line.refusal;
            EXPECT_TRUE(line.refusal.ends_with("; try --help")) << listed;
        }
    }
}

TEST(CommandLine, HelpFitsAnEightyColumnTerminal) {
    for (const std::string_view help : {platform::help_text(), platform::web_help_text()}) {
        // Braces, because with parentheses this line would declare a function.
        std::istringstream lines{std::string(help)};
        int count = 0;
        for (std::string text; std::getline(lines, text); ++count) {
            // 79 and not 80 keeps the last column free, where a character can make a terminal
            // wrap. The size is in bytes and getline has already dropped the line feed.
            EXPECT_LE(text.size(), 79u) << text;
            // A tab is one byte but may fill several columns, which would defeat the length check
            // above.
            EXPECT_EQ(text.find('\t'), std::string::npos) << text;
        }
        // Without this an empty text would pass the loop with nothing checked.
        EXPECT_GT(count, 10);
        // getline reads a last line the same with or without its line feed, so the ending needs
        // its own check.
        EXPECT_EQ(help.back(), '\n');
    }
}

TEST(CommandLine, VersionIsTheProgramNameAndADottedNumber) {
    // regex_match must cover the whole text, so the line feed is required and nothing may follow
    // it.
    EXPECT_TRUE(std::regex_match(platform::version_line(),
                                 std::regex("kavro-appgen [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << platform::version_line();
    EXPECT_TRUE(std::regex_match(platform::web_version_line(),
                                 std::regex("kavro-web-machine [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << platform::web_version_line();
}

// How main's arguments end the process: exit code and what reaches standard error.
struct ExitCase {
    // Starts with the program's name, as main's argv does; the failure message uses the argument
    // after it, so a row needs at least two.
    std::vector<const char*> arguments;
    int exit_code;
    // A regular expression; '^$' matches only when nothing at all was written there.
    const char* stderr_pattern;
};

// Each call runs in a child process, so its exit does not end the tests; a call that returned
// would fail the row. GoogleTest runs suites named DeathTest ahead of the others.
TEST(CommandLineDeathTest, HelpAndVersionExitZeroAndBadArgumentsTwo) {
    const ExitCase cases[] = {
        {{"kavro-appgen", "--help"}, 0, "^$"},
        {{"kavro-appgen", "--version"}, 0, "^$"},
        {{"kavro-appgen", "--version", "--bogus"},
         2,
         "^kavro-appgen: unknown argument '--bogus'; try --help\n$"},
        // A door's refusal goes to the caller on standard output, none to standard error.
        {{"kavro-appgen", "--door"}, 2, "^$"},
        {{"kavro-appgen", "--door", "DOOR32.SYS", "--bogus"}, 2, "^$"},
    };
    for (const ExitCase& c : cases) {
        std::vector<char*> argv;
        for (const char* argument : c.arguments) argv.push_back(const_cast<char*>(argument));
        // Ends argv as main's is ended. The count passed below comes from c.arguments, so it
        // leaves this null out.
        argv.push_back(nullptr);
        EXPECT_EXIT(
            platform::follow_command_line(static_cast<int>(c.arguments.size()), argv.data()),
            testing::ExitedWithCode(c.exit_code), c.stderr_pattern)
            << c.arguments[1];
    }
}

// Returning is the test: the program is to run. An empty argv has no name to skip.
TEST(CommandLine, NoArgumentsOrNotEvenTheNameGoOnToRun) {
    char name[] = "kavro-appgen";
    char* with_name[] = {name, nullptr};
    platform::follow_command_line(1, with_name);
    char* without_name[] = {nullptr};
    // With a count of 0, skipping a name would start reading past the end of the list.
    platform::follow_command_line(0, without_name);
    EXPECT_EQ(platform::door_drop_file(), "");
}

TEST(CommandLine, ADoorGoesOnToRunWithItsDropFile) {
    char name[] = "kavro-appgen", option[] = "--door", path[] = "/bbs/node7/DOOR32.SYS";
    char* argv[] = {name, option, path, nullptr};
    platform::follow_command_line(3, argv);
    EXPECT_EQ(platform::door_drop_file(), "/bbs/node7/DOOR32.SYS");
    char* plain[] = {name, nullptr};
    // The second call must clear the path the first one kept: the drop file outlives a call, and a
    // run without --door must not inherit it.
    platform::follow_command_line(1, plain);
    EXPECT_EQ(platform::door_drop_file(), "");
}

}  // namespace
