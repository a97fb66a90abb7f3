#pragma once
// Real web servers for the web client's tests, started by the test itself:
// nginx (http, and https with HTTP/2 on a certificate made here with the
// openssl tool) and a small Python server for the misbehaving kinds.
//
// Each listens on a socket the test bound to port 0 on loopback and hands
// over already listening: nginx takes it through its NGINX variable (the
// sockets it inherits across an upgrade), Python as a descriptor number. So
// no port is released and bound again, and a connection made before the
// server runs waits in the backlog instead of being refused.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system_programs.h"

namespace web_test {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback socket on a port the kernel chose, listening.
struct Listener {
    int fd = -1;
    int port = 0;
};

inline Listener ListenOnLoopback() {
    Listener listener;
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd, 512) != 0) {
        close(listener.fd);
        return {};
    }
    socklen_t length = sizeof address;
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    listener.port = ntohs(address.sin_port);
    return listener;
}

// Starts argv with the listeners' sockets as descriptors 3, 4, ... and env added.
inline pid_t StartWith(const std::vector<std::string>& argv, const std::vector<int>& sockets,
                       const std::vector<std::string>& env, const fs::path& log) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // A test that aborts leaves no server behind: it is told to end with its test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Moved above every target first, so that no dup2 overwrites one still to be moved.
    std::vector<int> high;
    for (int fd : sockets) high.push_back(fcntl(fd, F_DUPFD, 100));
    for (size_t i = 0; i < high.size(); ++i) dup2(high[i], 3 + static_cast<int>(i));  // dup2 clears CLOEXEC
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// Ends a server this test started, by its id, and reaps it within a bound.
inline void EndProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

inline bool Run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// nginx serving root over http and over https (HTTP/2 offered there).
class Nginx {
public:
    explicit Nginx(const fs::path& dir) : m_dir(dir) {
        const std::string nginx = SystemProgram("nginx");
        if (nginx.find('/') == std::string::npos) {
            m_error = "nginx is not installed (looked for in PATH and the sbin folders)";
            return;
        }
        fs::create_directories(m_dir / "root");
        fs::create_directories(m_dir / "tmp");
        m_cert = m_dir / "cert.pem";
        const fs::path key = m_dir / "key.pem";
        if (!Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                 "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                 key.string() + " -out " + m_cert.string() + " >" + (m_dir / "openssl.log").string() +
                 " 2>&1")) {
            m_error = "openssl could not make a certificate: " + Slurp(m_dir / "openssl.log");
            return;
        }
        const Listener http = ListenOnLoopback();
        const Listener https = ListenOnLoopback();
        const Listener proxy = ListenOnLoopback();
        if (http.fd < 0 || https.fd < 0 || proxy.fd < 0) {
            m_error = "no loopback socket";
            return;
        }
        m_httpPort = http.port;
        m_httpsPort = https.port;
        m_proxyPort = proxy.port;
        std::ofstream conf(m_dir / "nginx.conf");
        conf << "daemon off;\n"
             << (geteuid() == 0 ? "user root root;\n" : "") << "worker_processes 1;\n"
             << "pid " << (m_dir / "nginx.pid").string() << ";\n"
             << "error_log " << (m_dir / "error.log").string() << " info;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n"
             << "  log_format counts '$status $bytes_sent \"$http_range\" $server_protocol $uri';\n"
             << "  access_log " << (m_dir / "access.log").string() << " counts;\n"
             << "  client_body_temp_path " << (m_dir / "tmp").string() << ";\n"
             << "  proxy_temp_path " << (m_dir / "tmp").string() << ";\n"
             << "  fastcgi_temp_path " << (m_dir / "tmp").string() << ";\n"
             << "  uwsgi_temp_path " << (m_dir / "tmp").string() << ";\n"
             << "  scgi_temp_path " << (m_dir / "tmp").string() << ";\n"
             << "  types { application/octet-stream bin; }\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << http.port << ";\n"
             << "    listen 127.0.0.1:" << https.port << " ssl http2;\n"
             << "    ssl_certificate " << m_cert.string() << ";\n"
             << "    ssl_certificate_key " << key.string() << ";\n"
             << "    root " << (m_dir / "root").string() << ";\n"
             << "    location /redirect/ { rewrite ^/redirect/(.*)$ /$1 redirect; }\n"
             << "    location /single/ { alias " << (m_dir / "root").string() << "/; max_ranges 1; }\n"
             << "  }\n"
             // A forward proxy for plain http, with a log of its own.
             << "  server {\n"
             << "    listen 127.0.0.1:" << proxy.port << ";\n"
             << "    access_log " << (m_dir / "proxy.log").string() << " counts;\n"
             << "    location / { proxy_pass http://127.0.0.1:" << http.port << "; }\n"
             << "  }\n"
             << "}\n";
        conf.close();
        m_pid = StartWith({nginx, "-p", m_dir.string(), "-c", (m_dir / "nginx.conf").string(), "-e",
                           (m_dir / "error.log").string()},
                          {http.fd, https.fd, proxy.fd}, {"NGINX=3;4;5;"}, m_dir / "nginx.out");
        close(http.fd);
        close(https.fd);
        close(proxy.fd);
    }
    ~Nginx() { EndProcess(m_pid); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    const std::string& Error() const { return m_error; }
    fs::path Root() const { return m_dir / "root"; }
    const fs::path& Cert() const { return m_cert; }
    std::string HttpUrl(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(m_httpPort) + "/" + name;
    }
    std::string HttpsUrl(const std::string& name) const {
        return "https://127.0.0.1:" + std::to_string(m_httpsPort) + "/" + name;
    }
    std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(m_proxyPort); }
    std::string ProxyLog() const { return Slurp(m_dir / "proxy.log"); }
    // The proxy's log once it holds text, or as it stands after 10 s: the
    // proxy writes a request's line as it ends it, which can be after its
    // client has had the last byte and gone on.
    std::string ProxyLogHolding(const std::string& text) const {
        for (int i = 0; i < 200; ++i) {
            std::string log = ProxyLog();
            if (log.find(text) != std::string::npos) return log;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ProxyLog();
    }
    // The access log's lines so far ("206 33011 "bytes=0-16383,..." HTTP/1.1 /runs.bin").
    // nginx writes each line when the request ends, before the next on that
    // connection is read, and the client has its answer only after that.
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::istringstream in(Slurp(m_dir / "access.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    fs::path m_dir;
    fs::path m_cert;
    int m_httpPort = 0;
    int m_httpsPort = 0;
    int m_proxyPort = 0;
    pid_t m_pid = -1;
    std::string m_error;
};

// The Python server of tests/web/odd_server.py in one of its modes.
class OddServer {
public:
    OddServer(const fs::path& script, const fs::path& root, const std::string& mode, const fs::path& log) {
        const Listener listener = ListenOnLoopback();
        m_port = listener.port;
        m_pid = StartWith({"python3", script.string(), "3", root.string(), mode}, {listener.fd}, {}, log);
        close(listener.fd);
    }
    ~OddServer() { EndProcess(m_pid); }
    OddServer(const OddServer&) = delete;
    OddServer& operator=(const OddServer&) = delete;
    std::string Url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }

private:
    int m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace web_test
