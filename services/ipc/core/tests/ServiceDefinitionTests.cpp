/*
 * Pins the gRPC contract that clients depend on: the service name, the calls with their types and
 * streaming, and the wire form of BinaryMessage. The checks read the generated descriptors and
 * serialised bytes, so no server is started.
 */
#include <vel/services/ipc/Server.grpc.pb.h>
#include <vel/services/ipc/Server.pb.h>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

namespace vel::services::ipc {
namespace {

TEST(ServiceDefinition, GrpcServerOffersItsThreeCalls) {
    EXPECT_STREQ(GrpcServer::service_full_name(), "vel.services.ipc.GrpcServer");
    // The service is found through the file descriptor of a message declared beside it.
    const auto* service = BinaryMessage::descriptor()->file()->FindServiceByName("GrpcServer");
    ASSERT_NE(service, nullptr);
    // Adding or removing a call fails here until the table below is brought into line.
    ASSERT_EQ(service->method_count(), 3);

    struct Expected {
        const char* name;
        const char* input;
        const char* output;
        bool serverStreaming;
    };
    const Expected calls[] = {
            {"CreateRequest", "vel.services.ipc.BinaryMessage", "google.protobuf.Empty", false},
            {"SubscribeEvent", "vel.services.ipc.BinaryMessage", "vel.services.ipc.BinaryMessage", true},
            {"GetSubscriptions", "google.protobuf.Empty", "vel.services.ipc.BinaryMessage", false},
    };
    for (const Expected& call : calls) {
        const auto* method = service->FindMethodByName(call.name);
        // FindMethodByName gives null for an unknown name, so the test must stop before using the
        // pointer.
        ASSERT_NE(method, nullptr) << call.name;
        EXPECT_EQ(method->input_type()->full_name(), call.input);
        EXPECT_EQ(method->output_type()->full_name(), call.output);
        EXPECT_FALSE(method->client_streaming());
        EXPECT_EQ(method->server_streaming(), call.serverStreaming);
    }
}

TEST(ServiceDefinition, BinaryMessageCarriesTheEnvelopeInFieldOne) {
    BinaryMessage message;
    message.set_messagedata(std::string("a\0b", 3));
    // 0x0a is field 1 with wire type 2, as 1 * 8 + 2 = 10, and 0x03 is the length. The literal is
    // split because the following 'a' would otherwise be read as another hex digit of \x03.
    EXPECT_EQ(message.SerializeAsString(), std::string("\x0a\x03"
                                                       "a\0b",
                                                       5));

    BinaryMessage back;
    ASSERT_TRUE(back.ParseFromString(std::string("\x0a\x02xy", 4)));
    EXPECT_EQ(back.messagedata(), "xy");
}

}  // namespace
}  // namespace vel::services::ipc
