// A grpc++ echo server for the gRPC client benchmark, in a process of its
// own: every unary call gets its request message back (a generic callback
// service, no generated code). Prints its loopback port, serves until
// standard input closes.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <iostream>
#include <string>

namespace {

class Echo : public grpc::ServerGenericBidiReactor {
public:
    Echo() { StartRead(&message_); }
    void OnReadDone(bool ok) override {
        if (ok) {
            StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK);
        } else {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        }
    }
    void OnDone() override { delete this; }

private:
    grpc::ByteBuffer message_;
};

struct Service : grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Echo; }
};

}  // namespace

int main() {
    Service service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) return 1;
    std::cout << port << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->Shutdown();
    return 0;
}
