#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// Command-line options in the system's style (single dash, the way Go's flag package reads
// them): "-name", "--name", "-name=value" or "-name value"; a boolean option is "-name" or
// "-name=true|false". Parsing stops at the first argument that is not an option, or after
// "--". "-h" and "-help" ask for the usage text unless the program defines them.
namespace nb::cli {

class FlagSet {
public:
    explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

    void boolFlag(std::string name, bool* target, bool defaultValue, std::string usage);
    // `secret`: the default (often taken from the environment) is never shown in the usage.
    void stringFlag(std::string name, std::string* target, std::string defaultValue, std::string usage,
                    bool secret = false);

    enum class Outcome {
        Ok,
        Help,   // -h or -help: show the usage, exit 0
        Error,  // show `error` and the usage, exit 2
    };
    struct ParseResult {
        Outcome outcome = Outcome::Ok;
        std::string error;              // e.g. "flag provided but not defined: -x"
        std::vector<std::string> rest;  // the arguments after the options
    };

    // Sets every target to its default, then applies the arguments.
    ParseResult parse(const std::vector<std::string>& args);

    // True when the option appeared on the command line.
    bool wasSet(std::string_view name) const;

    // "Usage of PROGRAM:" followed by every option in name order, each as
    // "  -name type" and "    \tusage (default ...)", one entry per line pair.
    std::vector<std::string> usageLines() const;

private:
    struct Flag {
        bool isBool = false;
        bool* boolTarget = nullptr;
        std::string* stringTarget = nullptr;
        std::string defaultValue;
        std::string usage;
        bool secret = false;
        bool set = false;
    };

    std::string program_;
    std::map<std::string, Flag, std::less<>> flags_;
};

// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
bool parseBool(std::string_view text, bool& out);

}  // namespace nb::cli
