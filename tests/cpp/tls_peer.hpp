// A TLS peer on loopback for client tests: `openssl s_server` answering
// HTTPS with one of the certificates made once per test run in a scratch
// folder: "ip" (signed by the test CA, for 127.0.0.1), "other" (signed by the
// test CA, for another name), "localhost" (signed by the test CA, for that
// name) and "self" (self-signed, for 127.0.0.1).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

// POSIX leaves the declaration of environ to the program; posix_spawnp below needs it, since it
// takes the child's environment as an argument.
extern char** environ;

namespace zelk::testing {

// A port on 127.0.0.1 that was free a moment ago.
inline int free_loopback_port() {
    // The port in a stays 0, so bind lets the kernel choose one, and getsockname writes the choice
    // back into a. Closing the socket frees the port for the server that is to listen on it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("TLS peer: cannot bind on 127.0.0.1");
    ::close(fd);
    return ntohs(a.sin_port);
}

// Ties one s_server child to the object's lifetime: the constructor returns once the port accepts
// connections, and the destructor ends the child.
class TlsPeer {
public:
    // The argument is the stem of a file pair in dir(): "ip" gives ip.pem and ip.key. The first
    // call of dir() makes all the certificates, so the first peer takes longer to start.
    explicit TlsPeer(const std::string& cert) {
        port_ = free_loopback_port();
        std::string accept = "127.0.0.1:" + std::to_string(port_);
        std::string c = dir() + "/" + cert + ".pem", k = dir() + "/" + cert + ".key";
        // The array only borrows the characters of accept, c and k, so these strings must live
        // until the spawn has returned.
        const char* argv[] = {"openssl", "s_server", "-accept", accept.c_str(), "-cert", c.c_str(), "-key",
                              k.c_str(), "-www", "-quiet", nullptr};
        // posix_spawnp returns an error number rather than -1, hence the test against 0.
        if (posix_spawnp(&pid_, "openssl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("TLS peer: cannot start openssl s_server");
        // Ready once it accepts.
        for (int i = 0; i < 250; ++i) {
            // Each try takes a new socket, as POSIX leaves a socket's state unspecified after a
            // failed connect. With 250 tries and 20 ms between them, the wait is about 5 s.
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (ok) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("TLS peer: openssl s_server did not start listening");
    }
    // The waitpid after the signal reaps the child, so no zombie stays behind and its listening
    // port is closed on return.
    ~TlsPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

    // Made once per test process, removed when it ends.
    static const std::string& dir() {
        struct Scratch {
            std::string path;
            ~Scratch() {
                // The overload with an error code keeps a failed removal from throwing out of a
                // destructor.
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        };
        // A local static runs the lambda once, even when threads race; if it throws, the next call
        // tries again. The process id in the name keeps test processes running side by side apart.
        static const Scratch d{[] {
            auto path = std::filesystem::temp_directory_path() / ("zelk-tls-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
            std::string p = path.string();
            std::ofstream(p + "/ip.ext") << "subjectAltName=IP:127.0.0.1\n";
            std::ofstream(p + "/other.ext") << "subjectAltName=DNS:other.example\n";
            std::ofstream(p + "/localhost.ext") << "subjectAltName=DNS:localhost\n";
            // With -nodes the keys are stored unencrypted, so s_server needs no passphrase to
            // start.
            std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
            // A shell loop returns the status of its last round, so without "exit 1" a failure for
            // ip would be hidden by a success for localhost.
            std::string script =
                "cd '" + p + "' && " + "openssl req -x509" + key +
                "-keyout ca.key -out ca.pem -days 2 -subj '/CN=zelk test CA' && " + "for n in ip other localhost; do openssl req" +
                key + "-keyout $n.key -out $n.csr -subj /CN=$n && " +
                "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 "
                "-extfile $n.ext || exit 1; done && " +
                "openssl req -x509" + key +
                "-keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
            // The parentheses make the redirection cover the whole chain and run it in a subshell,
            // which "exit 1" leaves with a status that system() reports.
            script = "(" + script + ") >/dev/null 2>&1";
            if (std::system(script.c_str()) != 0) throw std::runtime_error("TLS peer: openssl could not make the certificates");
            return p;
        }()};
        return d.path;
    }

private:
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zelk::testing
