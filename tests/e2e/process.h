/*
 * Runs a child program with its output going to files, and polls those files and the child every
 * 10 ms, so no pipe has to be drained while it runs. Spawn hands back a Process with the pid and
 * both paths; WaitForText can then watch a file for a sign of readiness, and WaitFor collects the
 * exit status. Process has no destructor, so a started child must be passed to WaitFor to be
 * reaped or killed.
 */
#pragma once
// Starting mendle as a user would, with its output captured, and waiting for
// it within a bound.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct Process {
    // Above 0 while there is a child to wait for; -1 when the start failed or WaitFor is done with
    // it.
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
    int status = -1;  // exit status once ended; 128 + signal when killed

    std::string Out() const { return Slurp(outPath); }
    std::string Err() const { return Slurp(errPath); }

    // Reads the file afresh at each call, so it also serves while the child is still writing. A
    // file that cannot be opened gives an empty string.
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Starts program with args in dir; stdin from /dev/null, no display.
inline Process Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& name) {
    Process p;
    p.outPath = dir + "/" + name + ".out";
    p.errPath = dir + "/" + name + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the child in the order added, so the opens above still resolve a relative
    // dir from the parent's folder. A relative program path, though, is looked up after this
    // change of folder.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, which must not change or go away before
    // posix_spawn returns; the same holds for env and envp.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // The platform choice is dropped with the displays, so the caller's desktop cannot decide
        // it. A test that needs one sets it through /usr/bin/env.
        if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            entry.rfind("QT_QPA_PLATFORM=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // After a failed start WaitFor returns true at once with status still -1, so callers must
    // check the status as well.
    if (posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return p;
}

// Waits for the process to end; kills it (and reports false) past the bound.
inline bool WaitFor(Process& p, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (p.pid > 0) {
        int raw = 0;
        pid_t r = waitpid(p.pid, &raw, WNOHANG);
        if (r == p.pid) {
            // An exit with 2 gives 2; a death by SIGKILL, signal 9, gives 137.
            p.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            p.pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(p.pid, SIGKILL);
            // This wait may block, since SIGKILL cannot be ignored, and it keeps the killed child
            // from staying behind as a zombie.
            waitpid(p.pid, &raw, 0);
            p.pid = -1;
            p.status = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Waits until the file holds the text, within the bound.
inline bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds bound) {
    // Watches only the file, not the process: a child that dies early is noticed when the bound
    // runs out.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Process::Slurp(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
