#include "internal/cli/flags.h"

#include <gtest/gtest.h>

namespace nb::cli {
namespace {

struct Options {
    bool version = false;
    bool service = false;
    std::string config;
    std::string token;
};

FlagSet makeSet(Options& o) {
    FlagSet fs("prog");
    fs.boolFlag("version", &o.version, false, "print build metadata");
    fs.boolFlag("service", &o.service, false, "run as a service");
    fs.stringFlag("config", &o.config, "/default.json", "path to config");
    fs.stringFlag("token", &o.token, "from-env", "a secret", true);
    return fs;
}

TEST(FlagSet, Syntax) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        FlagSet::Outcome outcome;
        std::string error;
        bool version;
        std::string config;
        std::vector<std::string> rest;
    };
    using O = FlagSet::Outcome;
    const Case cases[] = {
        {"nothing", {}, O::Ok, "", false, "/default.json", {}},
        {"single dash", {"-version"}, O::Ok, "", true, "/default.json", {}},
        {"double dash", {"--version"}, O::Ok, "", true, "/default.json", {}},
        {"bool with value", {"-version=false"}, O::Ok, "", false, "/default.json", {}},
        {"bool with T", {"-version=T"}, O::Ok, "", true, "/default.json", {}},
        {"bool takes no separate value", {"-version", "false"}, O::Ok, "", true, "/default.json", {"false"}},
        {"value after =", {"-config=/a=b.json"}, O::Ok, "", false, "/a=b.json", {}},
        {"value as next argument", {"--config", "/c.json"}, O::Ok, "", false, "/c.json", {}},
        {"value may begin with a dash", {"-config", "-version"}, O::Ok, "", false, "-version", {}},
        {"empty value", {"-config="}, O::Ok, "", false, "", {}},
        {"last one wins", {"-config", "a", "-config", "b"}, O::Ok, "", false, "b", {}},
        {"stops at a non-option", {"-version", "run", "-config", "x"}, O::Ok, "", true, "/default.json", {"run", "-config", "x"}},
        {"stops after --", {"--", "-version"}, O::Ok, "", false, "/default.json", {"-version"}},
        {"lone dash is an argument", {"-", "-version"}, O::Ok, "", false, "/default.json", {"-", "-version"}},
        {"unknown", {"-bogus"}, O::Error, "flag provided but not defined: -bogus", false, "", {}},
        {"unknown with value", {"--bogus=1"}, O::Error, "flag provided but not defined: -bogus", false, "", {}},
        {"missing value", {"-config"}, O::Error, "flag needs an argument: -config", false, "", {}},
        {"bad boolean", {"-version=yes"}, O::Error, "invalid boolean value \"yes\" for -version: parse error", false, "", {}},
        {"three dashes", {"---version"}, O::Error, "bad flag syntax: ---version", false, "", {}},
        {"dash equals", {"-=x"}, O::Error, "bad flag syntax: -=x", false, "", {}},
        {"help", {"-help"}, O::Help, "", false, "", {}},
        {"h", {"--h"}, O::Help, "", false, "", {}},
        {"help after an error is not reached", {"-bogus", "-h"}, O::Error, "flag provided but not defined: -bogus", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        FlagSet fs = makeSet(o);
        auto r = fs.parse(c.args);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        if (c.outcome == O::Ok) {
            EXPECT_EQ(o.version, c.version);
            EXPECT_EQ(o.config, c.config);
            EXPECT_EQ(r.rest, c.rest);
        }
    }
}

TEST(FlagSet, WasSetAndDefaults) {
    Options o;
    FlagSet fs = makeSet(o);
    auto r = fs.parse({"-version=false"});
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok);
    EXPECT_TRUE(fs.wasSet("version"));
    EXPECT_FALSE(fs.wasSet("config"));
    EXPECT_EQ(o.token, "from-env");
}

TEST(FlagSet, UsageListsOptionsByNameAndHidesSecretDefaults) {
    Options o;
    FlagSet fs = makeSet(o);
    EXPECT_EQ(fs.usageLines(), (std::vector<std::string>{
                                   "Usage of prog:",
                                   "  -config string",
                                   "    \tpath to config (default \"/default.json\")",
                                   "  -service",
                                   "    \trun as a service",
                                   "  -token string",
                                   "    \ta secret",
                                   "  -version",
                                   "    \tprint build metadata",
                               }));
}

}  // namespace
}  // namespace nb::cli
