// An outbound proxy on loopback, for tests: HTTP (absolute-form requests and
// CONNECT tunnels) and SOCKS5 (no authentication) on the same port.
//
//   fake_proxy [--port N] [--log FILE]
//
// Prints "port <N>" on its first line of standard output once it listens on
// 127.0.0.1, then serves until it is ended. Each request it passes on is
// appended to FILE as one line: "GET http://host:port/path",
// "CONNECT host:port" or "SOCKS5 host:port". Plain HTTP requests reach the
// server with "Via: 1.1 fake-proxy" added.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Serializes appends so lines from concurrent connection threads don't interleave.
std::mutex g_log_mu;
// Set once by main before any thread starts; left empty, nothing is logged.
std::string g_log_path;

// Reopens the file in append mode for each line, and the stream closes at the end of the call, so
// each line is on disk before the request is passed on.
void log_line(const std::string& line) {
    if (g_log_path.empty()) return;
    std::lock_guard lock(g_log_mu);
    std::ofstream out(g_log_path, std::ios::app);
    out << line << '\n';
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE. Returns false on error or no progress; bytes already sent stay sent.
bool send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

// Returns false when the peer closes (recv gives 0) or errors before n bytes arrive.
bool recv_exact(int fd, unsigned char* out, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Returns the first socket that connects among the resolved addresses, in order, or -1 when
// resolution fails or none connects; the caller closes it. The family is left zero, so IPv4 and
// IPv6 results are both tried.
int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (auto* a = found; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// Copies both ways until both sides have finished sending.
void relay(int a, int b) {
    // Each side is polled only while it still sends. A side is dropped by asking for no events
    // once it is finished.
    bool a_open = true, b_open = true;
    char buf[16384];
    while (a_open || b_open) {
        pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                         {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            ssize_t r = ::recv(from, buf, sizeof buf, 0);
            // End of stream or error on one side half-closes the other with SHUT_WR, so the peer
            // sees the end but can still answer. Example: the client finishes its request, the
            // upstream gets end of stream, the response still flows back, and relay returns once
            // the upstream closes too.
            if (r <= 0) {
                ::shutdown(to, SHUT_WR);
                (i == 0 ? a_open : b_open) = false;
                continue;
            }
            // A failed send ends both directions at once.
            if (!send_all(to, buf, static_cast<std::size_t>(r))) return;
        }
    }
}

// host:port of an authority, with a default port.
void split_authority(const std::string& auth, const std::string& default_port, std::string& host,
                     std::string& port) {
    // Bracketed IPv6 literal: "[::1]:8080" gives host "::1", port "8080"; "[::1]" alone takes the
    // default port.
    if (!auth.empty() && auth.front() == '[') {
        const auto close = auth.find(']');
        host = auth.substr(1, close - 1);
        port = close + 1 < auth.size() && auth[close + 1] == ':' ? auth.substr(close + 2) : default_port;
        return;
    }
    // The last colon splits: "example.test:8443" gives port 8443; with no colon the whole text is
    // the host.
    const auto colon = auth.rfind(':');
    host = colon == std::string::npos ? auth : auth.substr(0, colon);
    port = colon == std::string::npos ? default_port : auth.substr(colon + 1);
}

// Reads the greeting (version byte, then a method count) and discards the method list, always
// choosing method 0. Only command 1 is served; any other command or address type drops the
// connection without a reply.
void serve_socks5(int client) {
    unsigned char head[2];
    if (!recv_exact(client, head, 2)) return;
    // 255 covers any count, since head[1] is one byte.
    unsigned char methods[255];
    if (!recv_exact(client, methods, head[1])) return;
    const unsigned char choice[2] = {5, 0};
    if (!send_all(client, reinterpret_cast<const char*>(choice), 2)) return;

    unsigned char req[4];
    if (!recv_exact(client, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
        unsigned char a[4];
        if (!recv_exact(client, a, 4)) return;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a, text, sizeof text);
        host = text;
    } else if (req[3] == 3) {
        unsigned char len;
        if (!recv_exact(client, &len, 1)) return;
        host.resize(len);
        if (!recv_exact(client, reinterpret_cast<unsigned char*>(host.data()), len)) return;
    } else if (req[3] == 4) {
        unsigned char a[16];
        if (!recv_exact(client, a, 16)) return;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, a, text, sizeof text);
        host = text;
    } else {
        return;
    }
    unsigned char p[2];
    if (!recv_exact(client, p, 2)) return;
    // The port is big-endian: bytes 0x1F 0x90 give 31*256+144 = 8080.
    const std::string port = std::to_string(p[0] * 256 + p[1]);
    // Logged before connecting, so attempts that fail are recorded too.
    log_line("SOCKS5 " + host + ":" + port);

    const int upstream = connect_to(host, port);
    // Status 0 on success, 5 when the upstream can't be reached; the bound address is given as
    // IPv4 zeros with port zero.
    unsigned char reply[10] = {5, static_cast<unsigned char>(upstream < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    send_all(client, reinterpret_cast<const char*>(reply), sizeof reply);
    if (upstream < 0) return;
    relay(client, upstream);
    ::close(upstream);
}

// Reads until the blank line ending the head, giving up silently once more than 64 KiB has arrived
// without it. Bytes read past the head (the start of a body, or tunnel data) are kept in rest and
// sent upstream before relaying.
void serve_http(int client) {
    std::string data;
    char buf[4096];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 65536) return;
        ssize_t r = ::recv(client, buf, sizeof buf, 0);
        if (r <= 0) return;
        data.append(buf, static_cast<std::size_t>(r));
    }
    // The last header keeps its CRLF, so the header loop below finds a terminator after every
    // line.
    const std::string head = data.substr(0, end + 2);  // through the last header's CRLF
    const std::string rest = data.substr(end + 4);
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    // The method ends at the first space and the version starts at the last, so the target is
    // whatever lies between; a line with a single space gets 400.
    const auto sp1 = line.find(' ');
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
        send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    std::string host, port;
    if (method == "CONNECT") {
        // Logged with the target as the client wrote it; an authority without a port connects to
        // 443.
        split_authority(target, "443", host, port);
        log_line("CONNECT " + target);
        const int upstream = connect_to(host, port);
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        if (!rest.empty()) send_all(upstream, rest);
        relay(client, upstream);
        ::close(upstream);
        return;
    }

    if (target.rfind("http://", 0) != 0) {
        send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    log_line(method + " " + target);
    const auto path_at = target.find('/', 7);
    const std::string authority =
        target.substr(7, path_at == std::string::npos ? std::string::npos : path_at - 7);
    const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
    split_authority(authority, "80", host, port);

    // Rewrites the request line to origin-form; line.substr(sp2) keeps the space and the HTTP
    // version.
    std::string out = method + " " + path + line.substr(sp2) + "\r\n";
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
        const auto next = head.find("\r\n", pos);
        const std::string header = head.substr(pos, next - pos);
        pos = next + 2;
        // Names are lowercased for matching; connection-management headers and proxy credentials
        // are not passed on.
        std::string name = header.substr(0, header.find(':'));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "proxy-connection" || name == "connection" || name == "keep-alive" ||
            name == "proxy-authorization") {
            continue;
        }
        out += header + "\r\n";
    }
    // Connection: close makes the upstream end after one response, so relay finishes when both
    // sides close; each client connection carries one request.
    out += "Via: 1.1 fake-proxy\r\nConnection: close\r\n\r\n";

    const int upstream = connect_to(host, port);
    if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Head first, then any body bytes already read; relay carries the rest of the body and the
    // response.
    if (send_all(upstream, out) && (rest.empty() || send_all(upstream, rest))) {
        relay(client, upstream);
    }
    ::close(upstream);
}

// Peeks the first byte without consuming it: 5 is the SOCKS5 version byte, anything else is taken
// as an HTTP method. Nothing received means the client is just closed. The client socket is closed
// here on every path.
void serve(int client) {
    unsigned char first = 0;
    if (::recv(client, &first, 1, MSG_PEEK) == 1) {
        if (first == 5)
            serve_socks5(client);
        else
            serve_http(client);
    }
    ::close(client);
}

}  // namespace

// Flags are read in pairs; an unknown word is skipped, and a flag with no value after it is
// ignored.
int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--log") == 0)
            g_log_path = argv[++i];
    }
    // A write to a closed socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose; getsockname reads back the chosen one below.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("fake_proxy: cannot listen");
        return 1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Printed only after listen succeeds, so a test that connects on reading it is not refused;
    // flushed because standard output is usually a pipe here.
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    for (;;) {
        // Each connection gets its own detached thread; a failed accept is retried, and the loop
        // never returns.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread(serve, client).detach();
    }
}
