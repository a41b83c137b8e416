// tarvel-gateway getting its certificate by itself from Pebble, the ACME
// test CA, on loopback: pebble-challtestsrv answers Pebble's DNS queries with
// 127.0.0.1 for every name, Pebble validates HTTP-01 on the gateway's plain
// listener, and curl, trusting the root Pebble issues from, gets a valid
// answer over the gateway's TLS listener. A second run on the same
// directory serves the stored certificate at once without a new order.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_backend.h"
#include "test_process.h"

namespace {

using namespace tarvel_test;

// A port the kernel picked for a socket of type (then closed again), for
// the peers that cannot be told to pick their own.
uint16_t free_port(int type) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

bool connectable(uint16_t port) {
    HttpClient c(port);
    return c.connected();
}

int mode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

constexpr const char *kName = "acme-test.example";

class Acme : public ::testing::Test {
   protected:
    void SetUp() override {
        if (access("/usr/bin/pebble", X_OK) != 0 || access("/usr/bin/pebble-challtestsrv", X_OK) != 0)
            GTEST_SKIP() << "pebble is not installed";
        // Pebble's own HTTPS certificate, which the gateway is told to trust.
        const std::string cnf = dir_.write("req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
        RunResult r = run_command({"openssl", "req", "-config", cnf, "-x509", "-nodes", "-days",
                                   "2", "-subj", "/CN=localhost", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-addext",
                                   "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                   dir_.file("pebble.key"), "-out", dir_.file("pebble.pem")},
                                  20000);
        ASSERT_EQ(r.status, 0) << r.err;
        const uint16_t dns = free_port(SOCK_DGRAM), dns_mgmt = free_port(SOCK_STREAM);
        dns_addr_ = "127.0.0.1:" + std::to_string(dns);
        dns_ = std::make_unique<Process>(std::vector<std::string>{
            "pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dns), "-http01", "",
            "-https01", "", "-tlsalpn01", "", "-management",
            "127.0.0.1:" + std::to_string(dns_mgmt), "-defaultIPv4", "127.0.0.1",
            "-defaultIPv6", ""});
        ASSERT_TRUE(eventually([&] { return connectable(dns_mgmt); }, 10000)) << dns_->err();
        acme_port_ = free_port(SOCK_STREAM);
        mgmt_port_ = free_port(SOCK_STREAM);
        http_port_ = free_port(SOCK_STREAM);
        tls_port_ = free_port(SOCK_STREAM);
        const std::string config = dir_.write(
            "pebble.json",
            "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(acme_port_) +
                "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmt_port_) +
                "\",\"certificate\":\"" + dir_.file("pebble.pem") + "\",\"privateKey\":\"" +
                dir_.file("pebble.key") + "\",\"httpPort\":" + std::to_string(http_port_) +
                ",\"tlsPort\":" + std::to_string(tls_port_) +
                ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}");
        pebble_ = std::make_unique<Process>(
            std::vector<std::string>{"pebble", "-config", config, "-dnsserver",
                                     "127.0.0.1:" + std::to_string(dns)},
            std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1"});
        ASSERT_TRUE(eventually([&] { return connectable(acme_port_) && connectable(mgmt_port_); },
                               20000))
            << pebble_->out() << pebble_->err();
    }

    void TearDown() override {
        if (pebble_) pebble_->signal(SIGTERM), pebble_->wait(5000);
        if (dns_) dns_->signal(SIGTERM), dns_->wait(5000);
    }

    // A gateway with the host route, a plain listener on the port Pebble
    // validates on and a TLS listener; ports() gives both once bound.
    std::unique_ptr<Process> gateway(uint16_t backend, uint16_t plain = 0,
                                     const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv{
            "--listen", "127.0.0.1:" + std::to_string(plain ? plain : http_port_), "--listen",
            "127.0.0.1:0,tls", "--route",
            std::string(kName) + "/=http://127.0.0.1:" + std::to_string(backend),
            "--redirect-https"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return acme_gateway(argv);
    }

    // A gateway with the given options and the ACME ones.
    std::unique_ptr<Process> acme_gateway(const std::vector<std::string> &options,
                                          const std::string &ca = "") {
        std::vector<std::string> argv{program_path("tarvel-gateway")};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const std::string &a :
             {std::string("--acme-email"), std::string("admin@example.com"),
              std::string("--acme-ca"),
              ca.empty() ? "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir" : ca,
              std::string("--acme-ca-root"), dir_.file("pebble.pem"), std::string("--acme-dir"),
              dir_.file("state/acme")})
            argv.push_back(a);
        return std::make_unique<Process>(argv);
    }

    // Pebble's root, into root.pem.
    void fetch_root() {
        RunResult root = run_curl({"-k", "-o", dir_.file("root.pem"),
                                   "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0"});
        ASSERT_EQ(root.status, 0) << root.err;
    }

    // curl over the TLS listener for the name, trusting Pebble's root.
    RunResult fetch(uint16_t tls_port) {
        const std::string port = std::to_string(tls_port);
        return run_curl({"--resolve", std::string(kName) + ":" + port + ":127.0.0.1", "--cacert",
                         dir_.file("root.pem"), "https://" + std::string(kName) + ":" + port + "/"},
                        10000);
    }

    // Pebble again, waiting up to 2 s before each validation.
    void slow_pebble() {
        pebble_->signal(SIGTERM);
        pebble_->wait(5000);
        pebble_ = std::make_unique<Process>(
            std::vector<std::string>{"pebble", "-config", dir_.file("pebble.json"), "-dnsserver",
                                     dns_addr_},
            std::vector<std::string>{"PEBBLE_VA_SLEEPTIME=2"});
        ASSERT_TRUE(eventually([&] { return connectable(acme_port_); }, 20000)) << pebble_->err();
    }

    TempDir dir_;
    std::unique_ptr<Process> dns_, pebble_;
    uint16_t acme_port_ = 0, mgmt_port_ = 0, http_port_ = 0, tls_port_ = 0;
    std::string dns_addr_;
};

TEST_F(Acme, Http01CertificateServedThenKeptAcrossRestart) {
    RecordingBackend backend("from the backend");
    auto gw = gateway(backend.port());
    const std::vector<uint16_t> ports = gw->listen_ports(2, 10000);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    // Until the certificate comes, the placeholder serves: curl refuses it.
    EXPECT_TRUE(gw->wait_err(std::string("ACME: certificate for ") + kName + " in use", 90000))
        << gw->err();
    RunResult root = run_curl({"-k", "-o", dir_.file("root.pem"),
                               "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0"});
    ASSERT_EQ(root.status, 0) << root.err;
    RunResult r = fetch(ports[1]);
    EXPECT_EQ(r.status, 0) << r.err << gw->err();
    EXPECT_EQ(r.out, "from the backend");
    // The plain listener still redirects what is not a challenge, and an
    // unknown token is no key authorization.
    auto plain_get = [&](const std::string &target) {
        return http_exchange(ports[0], "GET " + target + " HTTP/1.1\r\nHost: " + kName +
                                           "\r\nConnection: close\r\n\r\n");
    };
    EXPECT_EQ(plain_get("/x").status, 308);
    EXPECT_EQ(plain_get("/.well-known/acme-challenge/nothing").status, 404);
    // What is kept, and how.
    const std::string acme = dir_.file("state/acme");
    EXPECT_EQ(mode_of(acme), 0700);
    EXPECT_EQ(mode_of(acme + "/account.key"), 0600);
    EXPECT_EQ(mode_of(acme + "/" + kName + ".crt"), 0600);
    EXPECT_EQ(mode_of(acme + "/" + kName + ".key"), 0600);
    expect_clean_exit(*gw);
    // --check says what is stored.
    RunResult check = run_command(
        {program_path("tarvel-gateway"), "--check", "--listen", "127.0.0.1:0,tls", "--route",
         std::string(kName) + "/=http://127.0.0.1:" + std::to_string(backend.port()),
         "--acme-email", "admin@example.com", "--acme-dir", acme},
        10000);
    EXPECT_TRUE(contains_pattern(check.out, std::string("certificate ") + kName +
                                                ": stored, valid until #-#-# #:#:# UTC, renewed from "))
        << check.out << check.err;

    // Again on the same directory: the stored certificate at once, no order.
    auto again = gateway(backend.port());
    const std::vector<uint16_t> ports2 = again->listen_ports(2, 10000);
    ASSERT_EQ(ports2.size(), 2u) << again->err();
    r = fetch(ports2[1]);
    EXPECT_EQ(r.status, 0) << r.err << again->err();
    EXPECT_EQ(r.out, "from the backend");
    EXPECT_EQ(again->err().find("obtained"), std::string::npos) << again->err();
    expect_clean_exit(*again);
}

// A gateway with only a TLS listener, the one Pebble validates on: the name
// is proven by TLS-ALPN-01 and its certificate served and shown on the
// status page; a client offering acme-tls/1 once nothing is pending gets
// the certificate, not an answer.
TEST_F(Acme, TlsAlpn01OnlyTlsListener) {
    RecordingBackend backend("from the backend");
    auto gw = acme_gateway({"--listen", "127.0.0.1:" + std::to_string(tls_port_) + ",tls",
                            "--route",
                            std::string(kName) + "/=http://127.0.0.1:" +
                                std::to_string(backend.port()),
                            "--status-path", "/_status"});
    ASSERT_EQ(gw->listen_ports(1, 10000).size(), 1u) << gw->err();
    EXPECT_TRUE(gw->wait_err(std::string("ACME: certificate for ") + kName + " in use", 90000))
        << gw->err();
    fetch_root();
    RunResult r = fetch(tls_port_);
    EXPECT_EQ(r.status, 0) << r.err << gw->err();
    EXPECT_EQ(r.out, "from the backend");
    EXPECT_EQ(gw->err().find("http-01"), std::string::npos) << gw->err();
    RunResult hello = run_command({"openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(tls_port_), "-servername", kName,
                                   "-alpn", "acme-tls/1", "-CAfile", dir_.file("root.pem"),
                                   "-verify_return_error"},
                                  10000);
    EXPECT_EQ(hello.status, 0) << hello.out << hello.err;
    EXPECT_NE(hello.out.find("Verify return code: 0 (ok)"), std::string::npos) << hello.out;
    EXPECT_NE(hello.out.find("No ALPN negotiated"), std::string::npos) << hello.out;
    // The status page: the certificate, its issuer and renewal, no failure.
    const std::string port = std::to_string(tls_port_);
    nlohmann::json cert;
    EXPECT_TRUE(eventually(
        [&] {
            RunResult st = run_curl({"--resolve", std::string(kName) + ":" + port + ":127.0.0.1",
                                     "--cacert", dir_.file("root.pem"),
                                     "https://" + std::string(kName) + ":" + port + "/_status"});
            const nlohmann::json j = nlohmann::json::parse(st.out, nullptr, false);
            if (!j.is_object() || !j.contains("certificates")) return false;
            cert = j["certificates"][0];
            return cert["last_renewal"].is_number() && cert["last_renewal"].get<long long>() > 0;
        },
        10000))
        << cert.dump();
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_EQ(cert["name"], kName) << cert.dump();
    EXPECT_NE(cert["issuer"].get<std::string>().find("Pebble"), std::string::npos) << cert.dump();
    EXPECT_GT(cert["not_after"].get<long long>(), now) << cert.dump();
    EXPECT_GT(cert["next_renewal"].get<long long>(), now) << cert.dump();
    EXPECT_LT(cert["next_renewal"].get<long long>(), cert["not_after"].get<long long>());
    EXPECT_EQ(cert["failures"], 0) << cert.dump();
    EXPECT_TRUE(cert["last_error"].is_null()) << cert.dump();
    expect_clean_exit(*gw);
}

// ACME turned on by a reload, then a reload adding a host route orders its
// name, and one dropping a route leaves its name out of the client's.
TEST_F(Acme, ReloadsTurnOnAddAndDropNames) {
    RecordingBackend backend("from the backend");
    constexpr const char *kTwo = "acme-two.example";
    const uint16_t tls = free_port(SOCK_STREAM);
    const std::string route_one =
        std::string("route ") + kName + "/=http://127.0.0.1:" + std::to_string(backend.port()) + "\n";
    const std::string route_two =
        std::string("route ") + kTwo + "/=http://127.0.0.1:" + std::to_string(backend.port()) + "\n";
    const std::string acme = "listen 127.0.0.1:" + std::to_string(tls) +
                             ",tls\nacme-email admin@example.com\nacme-ca https://127.0.0.1:" +
                             std::to_string(acme_port_) + "/dir\nacme-ca-root " +
                             dir_.file("pebble.pem") + "\nacme-dir " + dir_.file("state/acme") + "\n";
    const std::string plain = "listen 127.0.0.1:" + std::to_string(http_port_) + "\n";
    const std::string conf = dir_.write("gw.conf", plain + route_one);
    Process gw({program_path("tarvel-gateway"), "--config", conf});
    ASSERT_EQ(gw.listen_ports(1, 10000).size(), 1u) << gw.err();
    auto reload = [&](const std::string &text, const std::string &line) {
        dir_.write("gw.conf", text);
        ASSERT_TRUE(gw.signal(SIGHUP));
        EXPECT_TRUE(gw.wait_err(line, 90000)) << gw.err();
    };
    reload(plain + acme + route_one, std::string("ACME: certificate for ") + kName + " in use");
    reload(plain + acme + route_one + route_two, std::string("ACME: certificate for ") + kTwo + " in use");
    fetch_root();
    const std::string port = std::to_string(tls);
    RunResult r = run_curl({"--resolve", std::string(kTwo) + ":" + port + ":127.0.0.1", "--cacert",
                            dir_.file("root.pem"), "https://" + std::string(kTwo) + ":" + port + "/"},
                           10000);
    EXPECT_EQ(r.status, 0) << r.err << gw.err();
    EXPECT_EQ(r.out, "from the backend");
    EXPECT_EQ(fetch(tls).status, 0);
    // Dropped: the client goes on for the other name alone; the files stay.
    reload(plain + acme + route_two, std::string(" for ") + kTwo + "\n");
    const std::string err = gw.err();
    EXPECT_NE(err.rfind(std::string("/dir for ") + kTwo + "\n"), std::string::npos) << err;
    EXPECT_EQ(mode_of(dir_.file("state/acme/") + kName + ".crt"), 0600);
    expect_clean_exit(gw);
}

// Requests on one kept TLS connection, every 20 ms for the given seconds:
// prints "requests N failed F reconnected R" at the end.
constexpr const char *kKeptConnection = R"(
import http.client, socket, ssl, sys, time
port, name, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection('127.0.0.1', port, context=ctx, timeout=5)
conn.sock = ctx.wrap_socket(socket.create_connection(('127.0.0.1', port), 5), server_hostname=name)
first = conn.sock
print('connected', flush=True)
n = failed = 0
end = time.time() + seconds
while time.time() < end:
    try:
        conn.request('GET', '/', headers={'Host': name})
        r = conn.getresponse()
        if r.status != 200 or r.read() != b'from the backend':
            failed += 1
    except Exception as e:
        failed += 1
        print('error', e, flush=True)
    n += 1
    time.sleep(0.02)
print('requests', n, 'failed', failed, 'reconnected', 0 if conn.sock is first else 1, flush=True)
)";

// A self-signed certificate for argv[1] that began 29 days ago and ends in
// one, into the files argv[2] and argv[3] (key).
constexpr const char *kOldCertificate = R"(
import datetime, os, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
name, cert_path, key_path = sys.argv[1:4]
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.now(datetime.timezone.utc)
subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=29))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
        .sign(key, hashes.SHA256()))
for path, data in ((key_path, key.private_bytes(serialization.Encoding.PEM,
                    serialization.PrivateFormat.PKCS8, serialization.NoEncryption())),
                   (cert_path, cert.public_bytes(serialization.Encoding.PEM))):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    os.close(fd)
)";

// A stored certificate at the end of its life: served at once, renewed,
// and the new one swapped in while a client keeps its connection and its
// requests go on; none fails.
TEST_F(Acme, RenewalSwapsInWithoutDroppingAConnection) {
    if (run_command({"python3", "-c", "import cryptography"}, 10000).status != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    const std::string acme = dir_.file("state/acme");
    ASSERT_EQ(mkdir(dir_.file("state").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(acme.c_str(), 0700), 0);
    // Issued 29 days ago for 30: well past the time to renew.
    RunResult r = run_command({"python3", "-c", kOldCertificate, kName, acme + "/" + kName + ".crt",
                               acme + "/" + kName + ".key"},
                              20000);
    ASSERT_EQ(r.status, 0) << r.err;
    // Pebble waits a moment before it validates, so that the connection
    // below is open on the old certificate when the new one comes.
    slow_pebble();

    RecordingBackend backend("from the backend");
    auto gw = gateway(backend.port());
    const std::vector<uint16_t> ports = gw->listen_ports(2, 10000);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    Process client({"python3", "-c", kKeptConnection, std::to_string(ports[1]), kName, "6"});
    ASSERT_TRUE(client.wait_out("connected", 5000)) << client.err();
    EXPECT_TRUE(gw->wait_err(std::string("ACME: renewing the certificate for ") + kName, 10000))
        << gw->err();
    EXPECT_TRUE(gw->wait_err(std::string("ACME: certificate for ") + kName + " in use", 90000))
        << gw->err();
    EXPECT_EQ(client.wait(20000), 0) << client.err();
    EXPECT_NE(client.out().find("failed 0 reconnected 0"), std::string::npos) << client.out();
    RunResult root = run_curl({"-k", "-o", dir_.file("root.pem"),
                               "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0"});
    ASSERT_EQ(root.status, 0) << root.err;
    r = fetch(ports[1]);
    EXPECT_EQ(r.status, 0) << r.err << gw->err();
    EXPECT_EQ(r.out, "from the backend");
    expect_clean_exit(*gw);
}

// Two gateways on one directory: the first orders, the second (whose plain
// listener Pebble does not validate on, so that an order of its own would
// fail) waits for it and serves the certificate it stored.
TEST_F(Acme, TwoGatewaysOnOneDirectoryOrderOnce) {
    slow_pebble();
    RecordingBackend backend("from the backend");
    auto first = gateway(backend.port());
    ASSERT_EQ(first->listen_ports(2, 10000).size(), 2u) << first->err();
    ASSERT_TRUE(first->wait_err("ACME: certificates from", 10000)) << first->err();
    // The second starts once the first holds the name's lock (Pebble takes
    // seconds to validate meanwhile), so that which one orders is not a race.
    const std::string lock = dir_.file(std::string("state/acme/") + kName + ".lock");
    ASSERT_TRUE(eventually([&] { return ::access(lock.c_str(), F_OK) == 0; }, 20000))
        << first->err();
    auto second = gateway(backend.port(), free_port(SOCK_STREAM));
    const std::vector<uint16_t> ports = second->listen_ports(2, 10000);
    ASSERT_EQ(ports.size(), 2u) << second->err();
    EXPECT_TRUE(first->wait_err(std::string("ACME: certificate for ") + kName + " in use", 90000))
        << first->err();
    RunResult root = run_curl({"-k", "-o", dir_.file("root.pem"),
                               "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0"});
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_TRUE(eventually([&] { return fetch(ports[1]).out == "from the backend"; }, 30000))
        << second->err();
    EXPECT_EQ(second->err().find("obtained"), std::string::npos) << second->err();
    EXPECT_EQ(second->err().find("no certificate"), std::string::npos) << second->err();
    EXPECT_EQ(first->err().find("obtained"), first->err().rfind("obtained"));
    expect_clean_exit(*second);
    expect_clean_exit(*first);
}

// The CA may validate HTTP-01 against any instance of a fleet: here the one
// on the port Pebble validates on has no names of its own (and an allow list
// that refuses every client), and answers from what the ordering instance
// shared on the directory.
TEST_F(Acme, Http01AnsweredByAnotherInstanceOfTheFleet) {
    RecordingBackend backend("from the backend");
    auto answering = acme_gateway({"--listen", "127.0.0.1:" + std::to_string(http_port_),
                                   "--listen", "127.0.0.1:0,tls", "--allow", "192.0.2.0/24"});
    const std::vector<uint16_t> theirs = answering->listen_ports(2, 10000);
    ASSERT_EQ(theirs.size(), 2u) << answering->err();
    auto ordering = gateway(backend.port(), free_port(SOCK_STREAM));
    const std::vector<uint16_t> ports = ordering->listen_ports(2, 10000);
    ASSERT_EQ(ports.size(), 2u) << ordering->err();
    EXPECT_TRUE(ordering->wait_err(std::string("ACME: certificate for ") + kName + " in use", 90000))
        << ordering->err() << answering->err();
    fetch_root();
    RunResult r = fetch(ports[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from the backend");
    // The answer was taken down; the allow list still refuses the rest.
    EXPECT_EQ(http_exchange(theirs[0], request_text("GET", "/")).status, 403);
    DIR *d = opendir(dir_.file("state/acme/challenges").c_str());
    ASSERT_NE(d, nullptr);
    int files = 0;
    while (const dirent *e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 0);
    expect_clean_exit(*ordering);
    expect_clean_exit(*answering);
}

// Pebble's directory with renewal information added, served over HTTPS by a
// stand-in for the CA's renewal information (Pebble's Debian version has
// none): the first certificate asked about is due (its window has passed),
// every later one in ten days. Prints "port N", then "ari ID" for each
// certificate asked about; ends by itself after argv[4] seconds.
constexpr const char *kRenewalInfo = R"(
import http.server, json, ssl, sys, time, urllib.request
pebble, cert, key, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
to_pebble = ssl.create_default_context(cafile=cert)
seen = []
def stamp(t):
    return time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(t))
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        extra = {}
        if self.path == '/dir':
            d = json.load(urllib.request.urlopen(pebble, context=to_pebble, timeout=5))
            d['renewalInfo'] = 'https://127.0.0.1:%d/ari/' % self.server.server_port
            body = json.dumps(d).encode()
        elif self.path.startswith('/ari/'):
            cid = self.path[5:]
            if cid not in seen:
                seen.append(cid)
                print('ari', cid, flush=True)
            now = time.time()
            start, end = (now - 7200, now - 3600) if cid == seen[0] else (now + 864000, now + 950400)
            body = json.dumps({'suggestedWindow': {'start': stamp(start), 'end': stamp(end)}}).encode()
            extra['Retry-After'] = '3600'
        else:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(cert, key)
server.socket = tls.wrap_socket(server.socket, server_side=True)
server.timeout = 0.5
print('port', server.server_port, flush=True)
end = time.time() + seconds
while time.time() < end:
    server.handle_request()
)";

// A CA with renewal information: the certificate just obtained is due by
// its window, so it is renewed at once (the order naming it); the new one's
// window is ahead, and the status page shows its renewal inside it.
TEST_F(Acme, RenewalInformationDecidesWhenToRenew) {
    Process ari({"python3", "-c", kRenewalInfo,
                 "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir", dir_.file("pebble.pem"),
                 dir_.file("pebble.key"), "90"});
    ASSERT_TRUE(ari.wait_out("port ", 10000)) << ari.err();
    const std::string ari_port = ari.out().substr(ari.out().find("port ") + 5,
                                                   ari.out().find('\n') - 5);
    RecordingBackend backend("from the backend");
    auto gw = acme_gateway({"--listen", "127.0.0.1:" + std::to_string(http_port_), "--listen",
                            "127.0.0.1:0,tls", "--route",
                            std::string(kName) + "/=http://127.0.0.1:" +
                                std::to_string(backend.port()),
                            "--status-path", "/_status"},
                           "https://127.0.0.1:" + ari_port + "/dir");
    const std::vector<uint16_t> ports = gw->listen_ports(2, 10000);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    EXPECT_TRUE(gw->wait_err(std::string("ACME: renewing the certificate for ") + kName, 90000))
        << gw->err() << ari.out() << ari.err();
    EXPECT_TRUE(eventually([&] { return count_of(ari.out(), "ari ") == 2; }, 90000))
        << gw->err() << ari.out() << ari.err();
    EXPECT_EQ(count_of(gw->err(), "obtained"), 2) << gw->err();
    // Each identifier: base64url "." base64url.
    for (size_t at = ari.out().find("ari "); at != std::string::npos;
         at = ari.out().find("ari ", at + 1)) {
        const std::string id = ari.out().substr(at + 4, ari.out().find('\n', at) - at - 4);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789-_."),
                  std::string::npos)
            << id;
        EXPECT_EQ(std::count(id.begin(), id.end(), '.'), 1) << id;
    }
    fetch_root();
    RunResult r = fetch(ports[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    HttpResponse st = http_exchange(ports[0], "GET /_status HTTP/1.1\r\nHost: other.example\r\n"
                                              "Connection: close\r\n\r\n");
    const nlohmann::json j = nlohmann::json::parse(st.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("certificates")) << st.body;
    const long long now = static_cast<long long>(std::time(nullptr));
    const long long next = j["certificates"][0]["next_renewal"].get<long long>();
    EXPECT_GE(next, now + 864000 - 60) << st.body;
    EXPECT_LE(next, now + 950400) << st.body;
    expect_clean_exit(*gw);
}

// A CA that requires an external account binding: the account is made with
// the key id and the MAC key read from a file, which no log line shows.
TEST_F(Acme, ExternalAccountBinding) {
    const std::string key = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
    std::string config = read_file(dir_.file("pebble.json"));
    const std::string off = "\"externalAccountBindingRequired\":false";
    ASSERT_NE(config.find(off), std::string::npos);
    config.replace(config.find(off), off.size(),
                   "\"externalAccountBindingRequired\":true,\"externalAccountMACKeys\":{\"kid-1\":\"" +
                       key + "\"}");
    pebble_->signal(SIGTERM);
    pebble_->wait(5000);
    pebble_ = std::make_unique<Process>(
        std::vector<std::string>{"pebble", "-config", dir_.write("pebble-eab.json", config),
                                 "-dnsserver", dns_addr_},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1"});
    ASSERT_TRUE(eventually([&] { return connectable(acme_port_); }, 20000)) << pebble_->err();
    RecordingBackend backend("from the backend");
    auto gw = gateway(backend.port(), 0,
                      {"--acme-eab-kid", "kid-1", "--acme-eab-hmac-key",
                       dir_.write("eab.key", key + "\n")});
    const std::vector<uint16_t> ports = gw->listen_ports(2, 10000);
    ASSERT_EQ(ports.size(), 2u) << gw->err();
    EXPECT_TRUE(gw->wait_err(std::string("ACME: certificate for ") + kName + " in use", 90000))
        << gw->err() << pebble_->out();
    fetch_root();
    RunResult r = fetch(ports[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(gw->err().find(key), std::string::npos);
    expect_clean_exit(*gw);
}

// Pebble finds nothing on the port it validates on: the authorization
// fails, the client logs it and backs off, the gateway goes on serving (its
// placeholder) and stops at once when told.
TEST_F(Acme, RefusedChallengeBacksOffWithoutHarm) {
    RecordingBackend backend("from the backend");
    auto gw = gateway(backend.port(), free_port(SOCK_STREAM), {"--admin-listen", "127.0.0.1:0"});
    const std::vector<uint16_t> ports = gw->listen_ports(3, 10000);
    ASSERT_EQ(ports.size(), 3u) << gw->err();
    EXPECT_TRUE(gw->wait_err(std::string("ACME: no certificate for ") + kName, 90000)) << gw->err();
    EXPECT_TRUE(gw->wait_err("next attempt in 30 s", 1000)) << gw->err();
    // /metrics: no certificate yet, one failure, the next attempt planned.
    HttpResponse m = http_exchange(ports[2], request_text("GET", "/metrics"));
    EXPECT_NE(m.body.find(std::string("tarvel_acme_certificate_not_after_seconds{name=\"") + kName +
                          "\"} 0\n"),
              std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find(std::string("tarvel_acme_failures{name=\"") + kName + "\"} 1\n"),
              std::string::npos)
        << m.body;
    EXPECT_TRUE(contains_pattern(m.body, std::string("tarvel_acme_next_attempt_seconds{name=\"") +
                                             kName + "\"} #"))
        << m.body;
    const std::string port = std::to_string(ports[1]);
    RunResult r = run_curl({"-k", "--resolve", std::string(kName) + ":" + port + ":127.0.0.1",
                            "https://" + std::string(kName) + ":" + port + "/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from the backend");
    const int64_t t0 = monotonic_ms();
    expect_clean_exit(*gw);
    EXPECT_LT(monotonic_ms() - t0, 5000);
}

}  // namespace
