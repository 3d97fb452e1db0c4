/*
 * Drives AskDialog through real Qt key and mouse events and checks what value() gives afterwards.
 * That is the collected inputs after OK or Return, an absent or chosen value after Cancel, Escape
 * or close, and the name and value of a clicked custom button. It also checks input filtering in
 * numeric entries, label wrapping and error marking.
 */
#include "ui/ask_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "ui_fixture.h"

using vantrel::AskDialog;
using vantrel::Json;

namespace {

std::vector<AskDialog::Input> sample_inputs() {
  // The title input is of type label, and the OK result below has no entry for it, so labels add
  // nothing to the value.
  return {
      {.name = "title", .label = "Title", .type = "label", .style = "main"},
      {.name = "marker_name", .label = "Name", .type = "entry", .default_value = "Marker 1"},
      {.name = "frames", .label = "Duration", .type = "entry_int", .default_value = 12, .unit = "frames"},
      {.name = "ratio", .label = "Ratio", .type = "entry_float", .default_value = "0.5"},
      {.name = "color", .label = "Colour", .type = "option_menu", .default_value = "Red",
       .options = {"Blue", "Red", "Green"}},
      {.name = "keep", .label = "Keep", .type = "checkbutton", .default_value = true},
      {.name = "on", .label = "On", .type = "switch", .default_value = false},
  };
}

}  // namespace

class AskDialogTest : public testing::Test {
 protected:
  void SetUp() override { vantrel::test::qt_app(); }
};

TEST_F(AskDialogTest, OkGivesEveryInputByName) {
  AskDialog d(nullptr, "Marker", sample_inputs());
  d.show();
  auto* frames = qobject_cast<QLineEdit*>(d.input_widget("frames"));
  ASSERT_TRUE(frames);
  // Selecting all first lets the typed keys replace the default 12. The letter is dropped, so the
  // entry holds "34", which the value gives as a string, not a number.
  frames->selectAll();
  QTest::keyClicks(frames, "3a4");  // letters are refused
  QTest::mouseClick(d.button("OK"), Qt::LeftButton);
  ASSERT_TRUE(d.value());
  EXPECT_EQ(*d.value(), (Json{{"marker_name", "Marker 1"},
                              {"frames", "34"},
                              {"ratio", "0.5"},
                              {"color", "Red"},
                              {"keep", true},
                              {"on", false}}));
  EXPECT_FALSE(d.button("Cancel"));
}

TEST_F(AskDialogTest, FloatEntryAcceptsNumbersOnly) {
  AskDialog d(nullptr, "Numbers", {{.name = "x", .label = "X", .type = "entry_float", .default_value = ""}});
  d.show();
  auto* e = qobject_cast<QLineEdit*>(d.input_widget("x"));
  // Each pair is the typed keys and the text the entry ends with. Signs, decimal points and
  // exponents pass and other letters are dropped, so "4x2" leaves "42".
  const std::vector<std::pair<QString, QString>> typed = {
      {"12.5", "12.5"}, {"-3", "-3"}, {"1e3", "1e3"}, {"abc", ""}, {"4x2", "42"}};
  for (const auto& [keys, expected] : typed) {
    e->clear();
    QTest::keyClicks(e, keys);
    EXPECT_EQ(e->text(), expected) << keys.toStdString();
  }
}

TEST_F(AskDialogTest, CancelAndCloseResults) {
  struct Case {
    const char* name;
    std::optional<AskDialog::CancelReturn> cancel_return;
    bool has_cancel_button;
    std::optional<Json> expected;
  };
  const std::vector<Case> cases = {
      {"no cancel_return: no Cancel button, closing gives absent", std::nullopt, false, std::nullopt},
      {"cancel_return absent: Cancel gives absent", AskDialog::CancelReturn{}, true, std::nullopt},
      {"cancel_return value", AskDialog::CancelReturn{Json("stop"), {}}, true, Json("stop")},
  };
  for (const auto& c : cases) {
    AskDialog d(nullptr, "Q", {{.name = "a", .label = "A", .type = "entry", .default_value = "x"}}, nullptr, {},
                c.cancel_return);
    d.show();
    EXPECT_EQ(d.button("Cancel") != nullptr, c.has_cancel_button) << c.name;
    if (c.has_cancel_button)
      QTest::mouseClick(d.button("Cancel"), Qt::LeftButton);
    else
      d.close();
    EXPECT_EQ(d.value(), c.expected) << c.name;
  }
  bool called = false;
  AskDialog d(nullptr, "Q", {{.name = "a", .label = "A", .type = "entry"}}, nullptr, {},
              AskDialog::CancelReturn{Json("ignored"), [&] { called = true; }});
  d.show();
  // Escape runs the CancelReturn callback, and with that callback the value stays absent even
  // though a value was given.
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_TRUE(called);
  EXPECT_FALSE(d.value());
}

TEST_F(AskDialogTest, CustomButtonsWithoutInputs) {
  AskDialog d(nullptr, "Choose", {}, nullptr,
              {{.name = "choice", .value = "keep", .label = "Keep"}, {.name = "choice", .value = "drop", .label = "Drop"}});
  d.show();
  EXPECT_FALSE(d.button("OK"));
  // Return confirms only dialogs without custom buttons.
  QTest::keyClick(&d, Qt::Key_Return);
  EXPECT_FALSE(d.value());
  // Clicking a custom button gives its name mapped to its value.
  QTest::mouseClick(d.button("Drop"), Qt::LeftButton);
  EXPECT_EQ(*d.value(), (Json{{"choice", "drop"}}));
}

TEST_F(AskDialogTest, ReturnConfirmsPlainDialog) {
  AskDialog d(nullptr, "Q", {{.name = "a", .label = "A", .type = "entry", .default_value = "typed"}});
  d.show();
  QTest::keyClick(&d, Qt::Key_Return);
  EXPECT_EQ(*d.value(), (Json{{"a", "typed"}}));
}

TEST_F(AskDialogTest, NoInputsAndNoButtonsAddsNoButtons) {
  AskDialog d(nullptr, "Empty", {});
  // With neither inputs nor custom buttons the dialog has no OK button, checked here without
  // showing it.
  EXPECT_FALSE(d.button("OK"));
}

TEST_F(AskDialogTest, LabelSplitAndErrorStyle) {
  // At width 10, "Start timecode" is 14 characters, so "Start" stands alone. "timecode of" would
  // be 11, so "timecode" stands alone too. "of the" fits, but adding "media" would not.
  EXPECT_EQ(vantrel::ui::split_label("Start timecode of the media", 10), "Start\ntimecode\nof the\nmedia");
  AskDialog d(nullptr, "Q",
              {{.name = "tc", .label = "Start timecode of the media", .type = "entry", .label_split = 10, .error = true}});
  bool found = false;
  for (auto* l : d.findChildren<QLabel*>())
    if (l->text() == "Start\ntimecode\nof the\nmedia") {
      found = true;
      // error = true marks both the label and its input with the invalid property.
      EXPECT_TRUE(l->property("invalid").toBool());
    }
  EXPECT_TRUE(found);
  EXPECT_TRUE(d.input_widget("tc")->property("invalid").toBool());
}
