/*
 * Checks that a default-constructed MessagingGateway starts with no active channels.
 */
#include "messaging_gateway/messaging_gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaly::messaging_gateway {
namespace {

TEST(MessagingGateway, ANewGatewayHasNoActiveChannels) {
  const MessagingGateway gateway;
  EXPECT_THAT(gateway.active_channels(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tessaly::messaging_gateway
