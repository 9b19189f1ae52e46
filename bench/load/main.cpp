// SPDX-License-Identifier: MIT
// quillon-load: datagram load for the benchmarks (blast, sink, echo, pingpong, clients).
#include <CLI/CLI.hpp>
#include <string>

#include "common/relay_args.hpp"
#include "load/load.hpp"

namespace {

using namespace quillon::bench;

// CLI11 transforms for the two value kinds that need parsing.
SocketAddress endpoint_or_die(const std::string& text) {
  // The dereference after the check relies on die() not returning; a failed parse holds no address
  // to return.
  auto address = parse_endpoint(text);
  if (!address) die(address.error());
  return *address;
}

// The same pattern for the text of --content and --hello-content: a value that does not parse ends
// the run through die() with the parser's own message, before any socket is opened.
Content content_or_die(const std::string& text) {
  auto content = parse_content(text);
  if (!content) die(content.error());
  return *content;
}

}  // namespace

// The work comes in three steps: declare the subcommands and bind their options to local
// variables, let CLI11 fill those variables, then turn the text values into addresses, contents
// and checks and call the one run function that was asked for. Its return value becomes the exit
// status.
int main(int argc, char** argv) {
  CLI::App app{"Datagram load for the benchmarks"};
  // Exactly one subcommand must be given. The dispatch at the end depends on this, since pingpong
  // is taken there without a test.
  app.require_subcommand(1);

  // These strings are bound to options of several subcommands at once. That works because a single
  // subcommand is parsed per run, so only one of them writes here, and the defaults hold for
  // whichever one it is. Port 0 in the default bind address lets the system choose the port.
  std::string to;
  std::string bind = "127.0.0.1:0";
  std::string content = "wg";
  // Empty means that --hello was not given; the sink then sends no hello.
  std::string hello;
  std::string check = "none";

  BlastOptions blast;
  auto* blast_cmd = app.add_subcommand("blast", "send datagrams, with sendmmsg");
  blast_cmd->add_option("--to", to, "destination IP:PORT");
  blast_cmd->add_option("--bind", bind, "local IP:PORT of the sending socket");
  blast_cmd->add_flag("--learn", blast.learn,
                      "wait for one datagram on --bind and send to its sender");
  // CLI::Range deduces one type from both bounds, hence the explicit std::size_t on each. The
  // upper bound, 1 << 20, is 1,048,576 sessions.
  blast_cmd
      ->add_option("--sessions", blast.sessions,
                   "with --learn: wait for this many senders and send to each in turn")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  blast_cmd->add_flag("--after-hello", blast.after_hello,
                      "with --to: start sending once a datagram has arrived on --bind");
  blast_cmd->add_flag("--reuse-address", blast.reuse_address, "SO_REUSEADDR before binding");
  blast_cmd->add_option("--count", blast.count, "datagrams in all")->required();
  // A UDP datagram over IPv4 carries at most 65,507 bytes: 65,535 less 20 of IP header and 8 of
  // UDP header. Zero is refused as well.
  blast_cmd->add_option("--size", blast.size, "bytes per datagram")
      ->check(CLI::Range(std::size_t{1}, std::size_t{65507}));
  blast_cmd->add_option("--rate", blast.rate, "datagrams per second in all (0: unlimited)");
  blast_cmd
      ->add_option("--threads", blast.threads,
                   "sending threads, each with its own socket on the same port")
      ->check(CLI::Range(1u, 64u));
  blast_cmd->add_option("--seconds", blast.seconds, "bound on the sending time");
  blast_cmd->add_option("--wait", blast.wait, "bound on the wait to learn the destination");
  blast_cmd->add_option("--content", content, "zero, wg, lwo-v1:KEY or lwo-v2:KEY");
  blast_cmd->add_flag("--gso", blast.segment,
                      "unpaced: send runs of datagrams as one segmented message (UDP_SEGMENT)");

  SinkOptions sink;
  auto* sink_cmd = app.add_subcommand("sink", "count the datagrams that arrive");
  sink_cmd->add_option("--bind", bind, "local IP:PORT");
  sink_cmd->add_option("--count", sink.count, "stop after this many (0: none)");
  sink_cmd->add_option("--idle", sink.idle, "stop this many seconds after the last datagram");
  sink_cmd->add_option("--wait", sink.wait, "bound on the wait for the first datagram");
  sink_cmd->add_option("--seconds", sink.seconds, "bound on the whole run");
  sink_cmd->add_option("--hello", hello, "send a datagram here until the first one arrives");
  sink_cmd->add_option("--hello-content", content, "content of the hello datagram");
  sink_cmd->add_option("--check", check, "none, wg, lwo-v1:KEY or lwo-v2:KEY");
  sink_cmd
      ->add_option("--threads", sink.threads,
                   "receiving threads, each with its own socket on the same port")
      ->check(CLI::Range(1u, 64u));
  sink_cmd->add_flag("--gro", sink.coalesce, "receive runs coalesced by the system (UDP_GRO)");
  sink_cmd->add_flag("--reuse-address", sink.reuse_address, "SO_REUSEADDR before binding");

  ClientsOptions clients;
  // Kept as text for the parser and reduced to a bool after parsing. The IsMember check admits two
  // spellings only, so whatever is not "tcp" there is "udp".
  std::string transport = "udp";
  auto* clients_cmd = app.add_subcommand(
      "clients", "many sessions toward a server, each a UDP socket or TCP connection of its own");
  clients_cmd->add_option("--to", to, "the server's IP:PORT")->required();
  clients_cmd->add_option("--transport", transport, "udp, or tcp for frames on connections")
      ->check(CLI::IsMember({"udp", "tcp"}));
  clients_cmd->add_option("--sessions", clients.sessions, "sessions, each its own socket")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  clients_cmd->add_option("--threads", clients.threads, "threads sharing out the sessions")
      ->check(CLI::Range(1u, 64u));
  clients_cmd->add_option("--size", clients.size, "bytes per datagram")
      ->check(CLI::Range(std::size_t{1}, std::size_t{65507}));
  // BATCH is also the number of messages that the sink takes per receive call; a larger burst is
  // refused while parsing.
  clients_cmd->add_option("--burst", clients.burst, "datagrams per session and call")
      ->check(CLI::Range(std::size_t{1}, BATCH));
  clients_cmd->add_option("--rate", clients.rate,
                          "datagrams per second in all, the hellos included (0: unlimited)");
  clients_cmd->add_option("--hello-rate", clients.hello_rate,
                          "hellos per second, one session after another (0: at --rate)");
  clients_cmd->add_flag("--receive", clients.receive,
                        "after the hellos, count what arrives instead of sending");
  clients_cmd->add_option("--hold", clients.hold,
                          "after the hellos, keep the sessions idle this many seconds");
  clients_cmd->add_option("--seconds", clients.seconds,
                          "sending time; with --receive, bound on the run");
  clients_cmd->add_option("--idle", clients.idle,
                          "with --receive: stop this many seconds after the last datagram");
  clients_cmd->add_option("--wait", clients.wait,
                          "with --receive: bound on the wait for the first datagram");
  clients_cmd->add_option("--content", content, "zero, wg, lwo-v1:KEY or lwo-v2:KEY");
  clients_cmd->add_option("--check", check, "with --receive: none, wg, lwo-v1:KEY or lwo-v2:KEY");

  EchoOptions echo;
  auto* echo_cmd = app.add_subcommand("echo", "send every datagram back to its sender");
  echo_cmd->add_option("--bind", bind, "local IP:PORT");
  echo_cmd->add_option("--count", echo.count, "stop after this many answers (0: none)");
  echo_cmd->add_option("--seconds", echo.seconds, "bound on the whole run");

  PingpongOptions pingpong;
  auto* pingpong_cmd = app.add_subcommand("pingpong", "round trips, one datagram in flight");
  pingpong_cmd->add_option("--to", to, "destination IP:PORT")->required();
  pingpong_cmd->add_option("--bind", bind, "local IP:PORT");
  pingpong_cmd->add_option("--count", pingpong.count, "measured round trips");
  pingpong_cmd->add_option("--warmup", pingpong.warmup, "round trips before measuring");
  pingpong_cmd->add_option("--size", pingpong.size, "bytes per datagram")
      ->check(CLI::Range(std::size_t{1}, std::size_t{65507}));
  pingpong_cmd->add_option("--timeout", pingpong.timeout, "seconds before a reply is lost");
  pingpong_cmd->add_option("--seconds", pingpong.seconds, "bound on the whole run");
  pingpong_cmd->add_option("--content", content, "zero or wg");

  // On a parse error, and also for --help, this macro returns from main with CLI11's exit code.
  // The bound variables therefore hold the user's values only below this line, which is why the
  // text is converted there and not earlier.
  CLI11_PARSE(app, argc, argv);

  if (blast_cmd->parsed()) {
    // Exactly one of the two must be given. With --to alone both sides are false and the check
    // passes; with --learn alone both are true and it passes. With neither (true, false) or both
    // (false, true) the sides differ and the run ends.
    if (to.empty() != blast.learn) die("blast needs either --to or --learn, not both");
    // When learning there is no text to parse, and endpoint_or_die would end the run on it, so
    // blast.to keeps its default.
    if (!to.empty()) blast.to = endpoint_or_die(to);
    blast.bind = endpoint_or_die(bind);
    blast.content = content_or_die(content);
    return run_blast(blast);
  }
  if (sink_cmd->parsed()) {
    sink.bind = endpoint_or_die(bind);
    // sink.hello stays unset without the option. The receiving loop tests it before each hello,
    // and only the thread on the first socket sends them.
    if (!hello.empty()) sink.hello = endpoint_or_die(hello);
    // Parsed even when no hello is wanted, so a malformed --hello-content ends the run either way.
    sink.hello_content = content_or_die(content);
    // Two layers: the outer result tells whether the text could be parsed, and the inner value may
    // itself be empty. The sink tests the inner one before it checks a datagram, so an empty check
    // counts nothing as bad.
    auto parsed = parse_check(check);
    if (!parsed) die(parsed.error());
    sink.check = *parsed;
    return run_sink(sink);
  }
  if (clients_cmd->parsed()) {
    clients.to = endpoint_or_die(to);
    clients.tcp = transport == "tcp";
    clients.content = content_or_die(content);
    // Parsed whether or not --receive was given, so a malformed --check is reported in both modes.
    auto parsed = parse_check(check);
    if (!parsed) die(parsed.error());
    clients.check = *parsed;
    return run_clients(clients);
  }
  if (echo_cmd->parsed()) {
    echo.bind = endpoint_or_die(bind);
    return run_echo(echo);
  }
  // Only pingpong is left: one subcommand is mandatory and the other four have returned. Its --to
  // is a required option, so there is text to parse.
  pingpong.to = endpoint_or_die(to);
  pingpong.bind = endpoint_or_die(bind);
  pingpong.content = content_or_die(content);
  return run_pingpong(pingpong);
}
