// The sleep inhibitor against a stand-in logind on a private bus: what it
// asks for, that the lock holds until it is let go, and that a refusal or a
// missing bus leaves the update to go on without it.
#include "core/SleepInhibitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <optional>

#include "state/StandInLogind.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using zel::test::InhibitArgs;
using zel::test::StandInLogind;
using zel::tool::CSleepInhibitor;
using zel::tool::InhibitSleep;

constexpr char kDevice[] = "1-1.3 (/dev/hidraw4, 1209:0002)";
const InhibitArgs kWholeLock = {"sleep:shutdown:handle-lid-switch", "zel-fwtool",
                                "updating the firmware of 1-1.3 (/dev/hidraw4, 1209:0002)", "block"};
const InhibitArgs kSleepLock = {"sleep", "zel-fwtool", "updating the firmware of 1-1.3 (/dev/hidraw4, 1209:0002)",
                                "block"};

// Raised by the stand-in's Inhibit, as logind does when polkit says no.
constexpr char kRefuse[] =
    "raise dbus.exceptions.DBusException('Permission denied', name='org.freedesktop.DBus.Error.AccessDenied')\n";
// polkit allows sleep alone to a session that is not on a seat.
constexpr char kRefuseAllButSleep[] =
    "if args[0] != 'sleep':\n"
    "    raise dbus.exceptions.DBusException('Interactive authentication required.',\n"
    "        name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')\n"
    "import dbusmock.templates.logind as logind\n"
    "ret = logind.Inhibit(self, *args)\n";

#define SKIP_WITHOUT_DBUS_DAEMON()                                                                      \
    if (!StandInLogind::DaemonInstalled())                                                             \
    GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs it with python3-dbusmock); " \
                    "the inhibitor is not tested against a stand-in logind here"

// The ways an inhibitor lets its lock go.
struct Ending {
    const char* name;
    std::function<void(std::optional<CSleepInhibitor>&, StandInLogind&)> end;
};

TEST(SleepInhibitorTest, HoldsTheWholeLockUntilItIsLetGo) {
    SKIP_WITHOUT_DBUS_DAEMON();
    const Ending endings[] = {
        {"Release", [](std::optional<CSleepInhibitor>& lock, StandInLogind&) { lock->Release(); }},
        {"destruction", [](std::optional<CSleepInhibitor>& lock, StandInLogind&) { lock.reset(); }},
        {"assigning an empty inhibitor", [](std::optional<CSleepInhibitor>& lock, StandInLogind&) { *lock = CSleepInhibitor(); }},
        // A move hands the lock on: it holds until the new owner goes.
        {"moving, then destroying the new owner",
         [](std::optional<CSleepInhibitor>& lock, StandInLogind& logind) {
             std::optional<CSleepInhibitor> moved(std::move(*lock));
             lock.reset();
             EXPECT_TRUE(moved->Held());
             EXPECT_THAT(logind.Inhibitors(), ElementsAre(kWholeLock));
         }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        StandInLogind logind;
        ASSERT_EQ(logind.Failure(), "");
        std::optional<CSleepInhibitor> lock = InhibitSleep(kDevice);
        EXPECT_TRUE(lock->Held());
        EXPECT_EQ(lock->What(), "sleep:shutdown:handle-lid-switch");
        EXPECT_EQ(lock->Reason(), "");
        EXPECT_THAT(logind.InhibitCalls(), ElementsAre(kWholeLock));
        // Asked twice: the lock does not depend on the call that got it.
        EXPECT_THAT(logind.Inhibitors(), ElementsAre(kWholeLock));
        EXPECT_THAT(logind.Inhibitors(), ElementsAre(kWholeLock));
        ending.end(lock, logind);
        EXPECT_THAT(logind.Inhibitors(), IsEmpty());
    }
}

struct RefusalCase {
    const char* name;
    bool logindOnBus;
    const char* inhibitCode;  // null: the template's Inhibit
    const char* held;         // what the lock covers; "" none
    std::vector<InhibitArgs> calls;
    std::vector<InhibitArgs> locks;
    std::vector<const char*> reasonParts;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SleepInhibitorRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(SleepInhibitorRefusalTest, GoesOnWithWhatLogindGrantsAndSaysWhy) {
    SKIP_WITHOUT_DBUS_DAEMON();
    const RefusalCase& c = GetParam();
    StandInLogind logind(c.logindOnBus);
    ASSERT_EQ(logind.Failure(), "");
    if (c.inhibitCode != nullptr) logind.ReplaceInhibit(c.inhibitCode);
    CSleepInhibitor lock = InhibitSleep(kDevice);
    EXPECT_EQ(lock.Held(), *c.held != '\0');
    EXPECT_EQ(lock.What(), c.held);
    for (const char* part : c.reasonParts) EXPECT_THAT(lock.Reason(), HasSubstr(part));
    if (!c.logindOnBus) return;
    EXPECT_EQ(logind.InhibitCalls(), c.calls);
    EXPECT_EQ(logind.Inhibitors(), c.locks);
    lock.Release();
    EXPECT_THAT(logind.Inhibitors(), IsEmpty());
}

const RefusalCase kRefusals[] = {
    {"WholeLockRefused", true, kRefuseAllButSleep, "sleep", {kWholeLock, kSleepLock}, {kSleepLock},
     {"refused", "\"sleep:shutdown:handle-lid-switch\"", "Interactive authentication required.", "only sleep"}},
    {"EverythingRefused", true, kRefuse, "", {kWholeLock, kSleepLock}, {},
     {"no sleep inhibitor", "refused", "\"sleep\"", "Permission denied", "may sleep"}},
    {"NoLogindOnTheBus", false, nullptr, "", {}, {}, {"no sleep inhibitor", "logind is not on the system bus"}},
};

INSTANTIATE_TEST_SUITE_P(Refusals, SleepInhibitorRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Containers and CI have no system bus: the update goes on, and says so.
TEST(SleepInhibitorTest, GoesOnWithoutABus) {
    zel::test::TempDir dir;
    const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string kept = previous != nullptr ? previous : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("no-bus")).c_str(), 1);
    CSleepInhibitor lock = InhibitSleep(kDevice);
    if (previous != nullptr)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", kept.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(lock.What(), "");
    EXPECT_THAT(lock.Reason(), HasSubstr("no sleep inhibitor: the system bus cannot be reached"));
    EXPECT_THAT(lock.Reason(), HasSubstr("No such file or directory"));
    lock.Release();
    EXPECT_FALSE(lock.Held());
}

}  // namespace
