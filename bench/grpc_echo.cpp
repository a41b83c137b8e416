// A gRPC backend for bench/h2_backend.sh: every unary call on any method
// gets its request message back (raw bytes, no protos), grpc-status 0.
// Built by the script with Debian's libgrpc++-dev (bench only, not part of
// the build):
//
//   g++ -O2 -std=c++17 bench/grpc_echo.cpp $(pkg-config --cflags --libs grpc++) -o grpc_echo
//   grpc_echo THREADS      prints "port N" once it listens on 127.0.0.1:N
//
// One completion queue and thread per THREADS, each with calls waiting.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

class Call {
public:
    Call(grpc::AsyncGenericService *svc, grpc::ServerCompletionQueue *cq)
        : svc_(svc), cq_(cq), stream_(&ctx_) {
        svc_->RequestCall(&ctx_, &stream_, cq_, cq_, this);
    }
    void step(bool ok) {
        switch (state_) {
            case kWaiting:
                new Call(svc_, cq_);
                if (!ok) {
                    delete this;
                    return;
                }
                state_ = kReading;
                stream_.Read(&msg_, this);
                return;
            case kReading:
                state_ = kDone;
                if (ok)
                    stream_.WriteAndFinish(msg_, grpc::WriteOptions(), grpc::Status::OK, this);
                else
                    stream_.Finish(grpc::Status::OK, this);
                return;
            case kDone:
                delete this;
                return;
        }
    }

private:
    enum State { kWaiting, kReading, kDone };
    grpc::AsyncGenericService *svc_;
    grpc::ServerCompletionQueue *cq_;
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter stream_;
    grpc::ByteBuffer msg_;
    State state_ = kWaiting;
};

}  // namespace

int main(int argc, char **argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    grpc::AsyncGenericService svc;
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterAsyncGenericService(&svc);
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
    for (int i = 0; i < threads; i++) cqs.push_back(b.AddCompletionQueue());
    std::unique_ptr<grpc::Server> server = b.BuildAndStart();
    if (!server || port == 0) return 1;
    std::printf("port %d\n", port);
    std::fflush(stdout);
    std::vector<std::thread> ts;
    for (auto &cq : cqs) {
        ts.emplace_back([&svc, q = cq.get()] {
            for (int i = 0; i < 64; i++) new Call(&svc, q);
            void *tag;
            bool ok;
            while (q->Next(&tag, &ok)) static_cast<Call *>(tag)->step(ok);
        });
    }
    for (auto &t : ts) t.join();
    return 0;
}
