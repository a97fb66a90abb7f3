// The desktop notification over a private session bus of the test's own,
// with a small notification service of its own on it: what the service is
// told, and that no bus, a bus that is gone, or a bus without the service
// shows nothing, says nothing and holds nothing up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_notification.h"
#include "gui_test_support.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A bus daemon that lets anyone own and call anything, and starts no service.
constexpr char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The notification service: records each Notify and answers it as a service would.
class FakeNotifications : public QDBusVirtualObject {
public:
    std::vector<QDBusMessage> calls;
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("Notify")) return false;
        calls.push_back(message);
        connection.send(message.createReply(QVariant::fromValue(static_cast<uint>(calls.size()))));
        return true;
    }
};

// What the calling thread writes to standard error while fn runs.
template <typename Fn>
std::string StandardErrorOf(Fn fn) {
    const fs::path path = fs::temp_directory_path() / ("mendle_notify_err_" + std::to_string(getpid()));
    fflush(stderr);
    const int saved = dup(2);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(file, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(path);
    return text;
}

class DesktopNotification : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = fs::temp_directory_path() / ("mendle_bus_" + std::to_string(getpid()));
        fs::create_directories(s_dir / "runtime");
        std::string config = kBusConfig;
        config.replace(config.find("@SOCKET@"), 8, (s_dir / "bus").string());
        std::ofstream(s_dir / "bus.conf") << config;
    }
    static void TearDownTestSuite() {
        StopBus();
        fs::remove_all(s_dir);
    }
    void SetUp() override {
        // The user's own desktop bus is never reached from here.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_RUNTIME_DIR", (s_dir / "runtime").c_str(), 1);
    }

    // Starts the test's own bus daemon and names it for the process; its address.
    static std::string StartBus() {
        if (s_busPid > 0) return s_address;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = "dbus-daemon";
        std::string configArg = "--config-file=" + (s_dir / "bus.conf").string();
        std::string noFork = "--nofork";
        std::string printAddress = "--print-address=1";
        std::vector<char*> argv{program.data(), configArg.data(), noFork.data(), printAddress.data(),
                                nullptr};
        const int spawned = posix_spawnp(&s_busPid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            s_busPid = -1;
            close(out[0]);
            return {};
        }
        // The daemon prints its address once it listens.
        std::string line;
        pollfd ready{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&ready, 1, 10000) == 1) {
            char chunk[256];
            const ssize_t got = read(out[0], chunk, sizeof chunk);
            if (got <= 0) break;
            line.append(chunk, static_cast<size_t>(got));
        }
        close(out[0]);
        if (line.find('\n') == std::string::npos) return {};
        s_address = line.substr(0, line.find('\n'));
        return s_address;
    }
    static void StopBus() {
        if (s_busPid <= 0) return;
        kill(s_busPid, SIGTERM);
        waitpid(s_busPid, nullptr, 0);
        s_busPid = -1;
    }

    static fs::path s_dir;
    static pid_t s_busPid;
    static std::string s_address;
};

fs::path DesktopNotification::s_dir;
pid_t DesktopNotification::s_busPid = -1;
std::string DesktopNotification::s_address;

}  // namespace

TEST_F(DesktopNotification, WithoutABusToReachNothingIsShownOrSaid) {
    // No bus named, an empty runtime folder; then a bus named whose daemon is gone.
    const std::pair<const char*, std::string> cases[] = {
        {"none named", {}},
        {"gone", "unix:path=" + (s_dir / "no-daemon-here").string()},
    };
    for (const auto& [name, address] : cases) {
        if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        bool sent = true;
        const std::string said = StandardErrorOf([&] { sent = ShowDesktopNotification("title", "body"); });
        EXPECT_FALSE(sent) << name;
        EXPECT_EQ(said, "") << name;
    }
}

TEST_F(DesktopNotification, TheServiceIsToldTheTitleAndTheBodyAsMendle) {
    const std::string address = StartBus();
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The bus without a notification service: handed over, nothing waited for.
    std::string said = StandardErrorOf([] { EXPECT_TRUE(ShowDesktopNotification("nobody", "hears")); });
    EXPECT_EQ(said, "");

    QDBusConnection service =
        QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("fake-notifications"));
    ASSERT_TRUE(service.isConnected());
    FakeNotifications fake;
    ASSERT_TRUE(service.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), &fake));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    said = StandardErrorOf([] {
        EXPECT_TRUE(ShowDesktopNotification("Operation Completed Sucessfullty",
                                            "damaged.img: Repaired 12 of 2926 blocks in 12.3 s"));
    });
    EXPECT_EQ(said, "");
    // The call to nobody may still be on its way: the service's own is the one with its title.
    const auto told = [&]() -> const QDBusMessage* {
        for (const QDBusMessage& call : fake.calls) {
            const QList<QVariant> args = call.arguments();
            if (args.size() > 3 && args[3].toString() == QStringLiteral("Operation Completed Sucessfullty"))
                return &call;
        }
        return nullptr;
    };
    ASSERT_TRUE(WaitUntil([&] { return told() != nullptr; }, 10000));
    const QList<QVariant> args = told()->arguments();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString().toStdString(), "Mendle");
    EXPECT_EQ(args[1].toUInt(), 0u) << "a new bubble, replacing none";
    EXPECT_EQ(args[2].toString().toStdString(), "mendle");
    EXPECT_EQ(args[3].toString().toStdString(), "Operation Completed Sucessfullty");
    EXPECT_EQ(args[4].toString().toStdString(), "damaged.img: Repaired 12 of 2926 blocks in 12.3 s");
    EXPECT_TRUE(args[5].toStringList().isEmpty()) << "no actions";
    const QDBusArgument hintsArgument = args[6].value<QDBusArgument>();
    QVariantMap hints;
    hintsArgument >> hints;
    EXPECT_EQ(hints.value(QStringLiteral("desktop-entry")).toString().toStdString(), "mendle");
    EXPECT_EQ(args[7].toInt(), -1) << "the service's own time-out";

    service.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    service.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
}
