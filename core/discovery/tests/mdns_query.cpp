#include "core/discovery/tests/mdns_query.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "support/process.hpp"

namespace corvalin::discovery::testing {

namespace {

using Bytes = std::string;

// Writes big-endian, as DNS fields are; for example, 0x8400 becomes the bytes 0x84 then 0x00.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

// Each label goes out as its length byte followed by its bytes, and a zero byte ends the name:
// {"Studio", "local"} becomes \x06Studio\x05local\x00.
void put_name(Bytes& out, const std::vector<std::string>& name) {
  for (const auto& label : name) {
    out.push_back(static_cast<char>(label.size()));
    out += label;
  }
  out.push_back('\0');
}

Bytes build_query(const std::vector<std::string>& name, std::uint16_t type) {
  Bytes out;
  // The header holds id, flags, then the counts of questions, answers, authority and additional
  // records; only the question count is nonzero.
  put16(out, 0x4d51);  // id
  put16(out, 0);       // standard query
  put16(out, 1);       // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put_name(out, name);
  put16(out, type);
  put16(out, 1);  // IN
  return out;
}

// A cursor over a received packet, holding a reference, so the packet must outlive it. Every read
// checks bounds. An overrun clears ok_ for good and yields 0 or an empty string, so a caller can
// read on and check ok() once.
class Reader {
 public:
  explicit Reader(const Bytes& packet) : packet_(packet) {}
  bool ok() const { return ok_; }
  std::size_t position() const { return position_; }
  void skip(std::size_t count) {
    if (position_ + count > packet_.size()) ok_ = false;
    else position_ += count;
  }
  std::uint16_t u16() {
    if (position_ + 2 > packet_.size()) {
      ok_ = false;
      return 0;
    }
    const auto high = static_cast<unsigned char>(packet_[position_]);
    const auto low = static_cast<unsigned char>(packet_[position_ + 1]);
    position_ += 2;
    return static_cast<std::uint16_t>(high << 8 | low);
  }
  std::uint8_t u8() {
    if (position_ >= packet_.size()) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::uint8_t>(packet_[position_++]);
  }
  std::string bytes(std::size_t count) {
    if (position_ + count > packet_.size()) {
      ok_ = false;
      return {};
    }
    std::string out = packet_.substr(position_, count);
    position_ += count;
    return out;
  }
  // A name, following compression pointers (at most a few, so a loop cannot hang the test).
  std::vector<std::string> name() {
    // position_ moves past the name where it sits: after its zero byte, or after its first
    // two-byte pointer. Labels reached through pointers do not move it.
    std::vector<std::string> labels;
    std::size_t at = position_;
    bool jumped = false;
    for (int step = 0; step < 64; ++step) {
      if (at >= packet_.size()) break;
      const auto length = static_cast<unsigned char>(packet_[at]);
      if (length == 0) {
        if (!jumped) position_ = at + 1;
        return labels;
      }
      // A length byte with both top bits set is a pointer. Its low six bits and the next byte form
      // a 14-bit offset, so 0xc0 0x0c points to offset 12, just after the header.
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= packet_.size()) break;
        const std::size_t target = (length & 0x3f) << 8 | static_cast<unsigned char>(packet_[at + 1]);
        if (!jumped) position_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // A label running past the packet ends the walk, and like the 64-step limit it leaves ok_
      // false.
      if (at + 1 + length > packet_.size()) break;
      labels.push_back(packet_.substr(at + 1, length));
      at += 1 + length;
    }
    ok_ = false;
    return labels;
  }

 private:
  const Bytes& packet_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

Result<std::vector<DnsRecord>, std::string> parse_answers(const Bytes& packet) {
  Reader reader(packet);
  // Skips id and flags, reads the question and answer counts, and skips the authority and
  // additional counts; those sections are never read.
  reader.skip(4);
  const std::uint16_t questions = reader.u16();
  const std::uint16_t answers = reader.u16();
  reader.skip(4);
  for (std::uint16_t i = 0; i < questions && reader.ok(); ++i) {
    (void)reader.name();
    // The type and class of each question.
    reader.skip(4);
  }
  std::vector<DnsRecord> records;
  for (std::uint16_t i = 0; i < answers && reader.ok(); ++i) {
    DnsRecord record;
    record.name = reader.name();
    record.type = reader.u16();
    reader.skip(6);  // class, TTL
    // The data length decides how many bytes are taken as the record's data. A length past the end
    // stops parsing, and the reply is then reported malformed.
    const std::uint16_t length = reader.u16();
    const std::string data = reader.bytes(length);
    if (!reader.ok()) break;
    char text[INET6_ADDRSTRLEN] = {};
    // Only A data of 4 bytes, AAAA data of 16 bytes and TXT data are decoded; other records keep
    // just their name and type.
    if (record.type == dns_type_a && data.size() == 4) {
      inet_ntop(AF_INET, data.data(), text, sizeof text);
      record.address = text;
    } else if (record.type == dns_type_aaaa && data.size() == 16) {
      inet_ntop(AF_INET6, data.data(), text, sizeof text);
      record.address = text;
    } else if (record.type == dns_type_txt) {
      // TXT data is a run of strings, each prefixed by its length byte. An empty TXT, a single
      // zero byte, gives one empty string.
      for (std::size_t at = 0; at < data.size();) {
        const auto size = static_cast<unsigned char>(data[at]);
        record.txt.push_back(data.substr(at + 1, size));
        at += 1 + size;
      }
    }
    records.push_back(std::move(record));
  }
  // Any overrun makes the whole reply an error, even after some records were read.
  if (!reader.ok()) return make_unexpected(std::string("a malformed reply"));
  return records;
}

// The SRV record type number.
constexpr std::uint16_t dns_type_srv = 33;

void put_record(Bytes& out, const std::vector<std::string>& name, std::uint16_t type, const Bytes& data) {
  put_name(out, name);
  put16(out, type);
  put16(out, 0x8001);  // IN, cache flush: a unique record
  // The 32-bit TTL is written as two halves, 0 and 120, giving 120 seconds.
  put16(out, 0);
  put16(out, 120);  // TTL
  put16(out, static_cast<std::uint16_t>(data.size()));
  out += data;
}

// The service's SRV and (empty) TXT and its host's address, 127.0.0.3: all a browser resolves.
Bytes build_service_response(const std::vector<std::string>& name, const std::vector<std::string>& target,
                             std::uint16_t port) {
  Bytes out;
  // Id 0 and no question: an unsolicited answer of the kind a responder announces.
  put16(out, 0);
  put16(out, 0x8400);  // response, authoritative
  put16(out, 0);
  put16(out, 3);  // answers
  put16(out, 0);
  put16(out, 0);
  Bytes srv;
  // SRV data holds priority, weight and port, then the target host name written out in full.
  put16(srv, 0);  // priority
  put16(srv, 0);  // weight
  put16(srv, port);
  put_name(srv, target);
  put_record(out, name, dns_type_srv, srv);
  // A single zero byte is a TXT record holding one empty string.
  put_record(out, name, dns_type_txt, Bytes(1, '\0'));
  put_record(out, target, dns_type_a, Bytes("\x7f\x00\x00\x03", 4));
  return out;
}

Result<void, std::string> send_from_other_responder(const Bytes& packet) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_unexpected(support::os_error_text(errno));
  const int on = 1;
  // SO_REUSEADDR and SO_REUSEPORT let this socket bind port 5353, which the avahi-daemon already
  // holds.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(5353);
  self.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  sockaddr_in responder = self;
  responder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Result<void, std::string> outcome;
  // The short-circuit keeps errno from whichever of bind or sendto failed.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&responder), sizeof responder) < 0)
    outcome = make_unexpected(support::os_error_text(errno));
  close(fd);
  return outcome;
}

Result<std::vector<DnsRecord>, std::string> ask(const Bytes& query) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_unexpected(support::os_error_text(errno));
  // Each attempt sends the query and then waits at most 1 s for a datagram. Because the query
  // leaves from an ephemeral port rather than 5353, the mDNS responder answers by unicast to this
  // socket.
  timeval wait{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in responder{};
  responder.sin_family = AF_INET;
  responder.sin_port = htons(5353);
  responder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Result<std::vector<DnsRecord>, std::string> outcome = make_unexpected(std::string("no reply"));
  // A parsed reply ends the loop. A timeout or a malformed reply leads to another of the five
  // attempts, and a send error ends the loop at once.
  for (int attempt = 0; attempt < 5 && !outcome; ++attempt) {
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&responder), sizeof responder) < 0) {
      outcome = make_unexpected(support::os_error_text(errno));
      break;
    }
    // A longer datagram is cut to this size by recv and would then parse as malformed.
    char buffer[9000];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) outcome = parse_answers(Bytes(buffer, static_cast<std::size_t>(got)));
  }
  close(fd);
  return outcome;
}

template <class T>
Result<T, std::string> inside(const std::string& netns_path, const std::function<Result<T, std::string>()>& work) {
  // outcome is captured by reference, which the join inside run_inside keeps valid; its initial
  // error is replaced whenever work runs.
  Result<T, std::string> outcome = make_unexpected(std::string("not run"));
  auto entered = run_inside(netns_path, [&] { outcome = work(); });
  if (!entered) return make_unexpected(std::move(entered.error()));
  return outcome;
}

}  // namespace

Result<void, std::string> run_inside(const std::string& netns_path, const std::function<void()>& work) {
  Result<void, std::string> entered;
  // setns changes only the calling thread's namespace, so a fresh thread enters it and the rest of
  // the process stays outside. Sockets made here stay in the namespace after the thread ends.
  std::thread worker([&] {
    const int ns = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is read before close, which may change it.
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      entered = make_unexpected("cannot enter the namespace: " + support::os_error_text(errno));
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    work();
  });
  // Joining before returning lets work capture the caller's locals by reference.
  worker.join();
  return entered;
}

Result<std::vector<DnsRecord>, std::string> query_responder(const std::string& netns_path,
                                                            const std::vector<std::string>& name,
                                                            std::uint16_t type) {
  return inside<std::vector<DnsRecord>>(netns_path, [&] { return ask(build_query(name, type)); });
}

Result<void, std::string> announce_service_record(const std::string& netns_path, const std::vector<std::string>& name,
                                                  const std::vector<std::string>& target, std::uint16_t port) {
  return inside<void>(netns_path, [&] { return send_from_other_responder(build_service_response(name, target, port)); });
}

Result<int, std::string> tcp_socket_inside(const std::string& netns_path) {
  // The descriptor is returned open and belongs to the namespace, so its traffic uses the
  // namespace's lo; the caller has to close it.
  return inside<int>(netns_path, []() -> Result<int, std::string> {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_unexpected(support::os_error_text(errno));
    return fd;
  });
}

}  // namespace corvalin::discovery::testing
