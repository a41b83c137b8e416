// WebSockets over HTTP/2 (extended CONNECT) through tarvel-gateway to
// HTTP/1.1 backends: frame by frame with python3-h2 against an upgrade
// backend of the test's own (http2/extended_connect.py), and from headless
// Chromium (admin/browser.py) to the node ws echo of realapp/nodeapp.js over
// TLS with h2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_process.h"

using namespace tarvel_test;

namespace {

const std::string kPython = "/usr/bin/python3";
const std::string kScript =
    std::string(TARVEL_SOURCE_DIR) + "/tests/apps/http2/extended_connect.py";

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string call(uint16_t port, const std::string &name) {
    const RunResult r = run_command({kPython, kScript, "call", std::to_string(port), name}, 60000);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + (r.err.empty() ? "" : " [" + r.err.substr(0, 400) + "]");
}

// The gateway's first listener of each kind, behind its routes.
std::unique_ptr<Process> gateway(const std::vector<std::string> &more, uint16_t *port) {
    auto p = start_program("tarvel-gateway", more);
    const std::vector<uint16_t> ports = p->listen_ports(2);
    *port = ports.size() == 2 ? ports[1] : 0;
    return p;
}

TEST(H2WebSocket, ExtendedConnectTunnelsToAnUpgrade) {
    Process backend({kPython, kScript, "backend"});
    ASSERT_NE(backend.port(), 0);
    TempDir dir;
    dir.write("site/index.html", "a file\n");
    const std::string b = "http://127.0.0.1:" + std::to_string(backend.port());
    uint16_t port = 0;
    auto gw = gateway(
        {"--listen", "127.0.0.1:0,h2c", "--root", dir.file("site"), "--route", "/ws/=" + b + "/ws/",
         "--route", "/bad/=" + b + "/ws/badaccept", "--route", "/plain/=" + b + "/,upgrade=none",
         "--route", "/h2/=h2c://127.0.0.1:1/", "--access-log", dir.file("access.log")},
        &port);
    ASSERT_NE(port, 0) << gw->err();
    // echo: the setting, the switch as 200, 300 KB both ways within the
    // windows, the backend's close as the stream's end. The refused: a
    // handshake the backend does not prove (502), a route without
    // WebSocket, a protocol the route does not name, plain CONNECT, HTTP/2
    // backends, files (501).
    for (const char *c : {"echo", "client_end", "client_reset", "badaccept", "no_upgrade",
                          "other_protocol", "plain_connect", "h2_backend", "files"}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(call(port, c), std::string(c) + " OK");
    }
    // The backend got the upgrade the extended CONNECT stands for, with a
    // key of the gateway's and the client's version and subprotocol; either
    // end of the client closes the backend's side.
    const std::string out = backend.out();
    EXPECT_NE(out.find("request GET /ws/echo key="), std::string::npos) << out;
    const size_t key = out.find("key=");
    ASSERT_NE(key, std::string::npos);
    EXPECT_EQ(out.substr(key + 4 + 24, 1), " ") << out;  // 16 bytes in base64
    EXPECT_NE(out.find("version=13 protocol=chat upgrade=websocket connection=upgrade"),
              std::string::npos)
        << out;
    EXPECT_TRUE(backend.wait_out("closed /ws/echo-end", 5000)) << backend.out();
    EXPECT_TRUE(backend.wait_out("closed /ws/echo-reset", 5000)) << backend.out();
    expect_clean_exit(*gw);
    const std::string log = read_file(dir.file("access.log"));
    EXPECT_NE(log.find("\"CONNECT /ws/echo HTTP/2.0\" 200 300004"), std::string::npos) << log;
}

bool make_cert(const TempDir &dir) {
    const std::string cnf = dir.write("req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    const RunResult r = run_command({"openssl",  "req",
                                     "-config",  cnf,
                                     "-x509",    "-nodes",
                                     "-days",    "2",
                                     "-subj",    "/CN=localhost",
                                     "-newkey",  "ec",
                                     "-pkeyopt", "ec_paramgen_curve:P-256",
                                     "-addext",  "subjectAltName=DNS:localhost,IP:127.0.0.1",
                                     "-keyout",  dir.file("cert.key"),
                                     "-out",     dir.file("cert.pem")},
                                    20000);
    return r.status == 0;
}

// A page's WebSocket in headless Chromium, to node's ws through the
// gateway's TLS listener: the messages echo, and the socket was a stream of
// the page's HTTP/2 connection (its extended CONNECT in the access log).
TEST(H2WebSocket, ChromiumEchoesThroughNodeWs) {
    if (run_command({"chromium", "--version"}, 20000).status != 0)
        GTEST_SKIP() << "chromium cannot start here";
    const std::vector<std::string> node_env = {"NODE_PATH=/usr/share/nodejs"};
    if (run_command({"node", "-e", "require('ws'); require('express')"}, 20000, node_env).status !=
        0)
        GTEST_SKIP() << "node with ws and express (node-ws, node-express) is not here";
    Process app({"node", std::string(TARVEL_SOURCE_DIR) + "/tests/apps/realapp/nodeapp.js"},
                node_env);
    // It says "listening on PORT".
    ASSERT_TRUE(app.wait_out("\n", 10000)) << app.err();
    const std::string said = app.out();
    const uint16_t app_port =
        static_cast<uint16_t>(std::atoi(said.substr(said.find("on ") + 3).c_str()));
    ASSERT_NE(app_port, 0) << said;
    TempDir dir;
    ASSERT_TRUE(make_cert(dir));
    dir.write("site/ws.html",
              "<!doctype html><title>-</title><script>\n"
              "const got = [];\n"
              "const ws = new WebSocket('wss://' + location.host + '/node/ws');\n"
              "ws.onmessage = (m) => {\n"
              "  got.push(m.data);\n"
              "  if (got.length === 1) ws.send('ping');\n"
              "  if (got.length === 2) ws.send('x'.repeat(100000));\n"
              "  if (got.length === 3) document.title = got[0] + '|' + got[1] + '|' + "
              "got[2].length;\n"
              "};\n"
              "ws.onerror = () => { document.title = 'error'; };\n"
              "</script>\n");
    auto gw = start_program(
        "tarvel-gateway",
        {"--listen", "127.0.0.1:0,tls", "--tls-cert",
         dir.file("cert.pem") + "," + dir.file("cert.key"), "--root", dir.file("site"), "--route",
         "/node/=http://127.0.0.1:" + std::to_string(app_port) + "/", "--access-log",
         dir.file("access.log")});
    const std::vector<uint16_t> ports = gw->listen_ports(2);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    const std::string page = "https://127.0.0.1:" + std::to_string(ports[1]) + "/ws.html";
    const RunResult r =
        run_command({kPython, std::string(TARVEL_SOURCE_DIR) + "/tests/apps/admin/browser.py", page,
                     "document.title === '-' ? '' : document.title"},
                    90000, {"BROWSER_ARGS=--ignore-certificate-errors"});
    if (r.status == 77) GTEST_SKIP() << "chromium cannot start here: " << r.err;
    EXPECT_EQ(r.out, "hello from express|ping|100000\n") << r.err;
    expect_clean_exit(*gw);
    const std::string log = read_file(dir.file("access.log"));
    EXPECT_NE(log.find("\"GET /ws.html HTTP/2.0\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("\"CONNECT /node/ws HTTP/2.0\" 200"), std::string::npos) << log;
}

}  // namespace
