// XConnection's error routing under tests/tools/with-xvfb.
#include <gtest/gtest.h>  // before the X headers: X.h defines None and Bool as macros

#include "platform/xdisplay/x_connection.hpp"
#include "tests/platform/xtest/private_xvfb.hpp"

namespace molvex_platform::xdisplay {
namespace {

// A request the server refuses: freeing a pixmap that does not exist.
void bad_request(Display* display) { XFreePixmap(display, 0x1); }

TEST(XConnection, TrapReturnsOnlyTheErrorsOfItsCall) {
  auto connection = XConnection::open("", nullptr);
  ASSERT_TRUE(connection);
  Display* display = connection->get();

  EXPECT_EQ(connection->trap_errors([&] { XNoOp(display); }), std::nullopt);

  // An error from before the call, not yet read, stays for take_error.
  bad_request(display);
  auto caught = connection->trap_errors([&] { XSetCloseDownMode(display, 99); });
  ASSERT_TRUE(caught);
  EXPECT_NE(caught->find("BadValue"), std::string::npos) << *caught;
  auto earlier = connection->take_error();
  ASSERT_TRUE(earlier);
  EXPECT_NE(earlier->find("BadPixmap"), std::string::npos) << *earlier;

  // Errors of requests after the trap go to take_error again.
  bad_request(display);
  XSync(display, False);
  EXPECT_TRUE(connection->take_error());
  EXPECT_EQ(connection->take_error(), std::nullopt);
  EXPECT_FALSE(connection->broken());
}

TEST(XConnection, TrapReportsALostServer) {
  molvex_test::PrivateXvfb server;
  ASSERT_TRUE(server.ready());
  auto connection = XConnection::open(server.name(), nullptr);
  ASSERT_TRUE(connection);
  server.kill();
  EXPECT_EQ(connection->trap_errors([&] { XNoOp(connection->get()); }), "X 服务器连接已断开");
  EXPECT_TRUE(connection->broken());
}

}  // namespace
}  // namespace molvex_platform::xdisplay
