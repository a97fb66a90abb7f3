/*
 * Drives the Qt widgets through their public methods or a simulated mouse click and reads back the
 * state a user or a screen reader would see. Each widget is built on the stack without a parent,
 * so it lives and dies inside its test. Tables of start values and expected results carry the edge
 * cases: wrapping against clamping, the ends of a range, and text that does not fit. Qt needs a
 * QApplication before the first widget is built.
 */
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QTest>

#include <gtest/gtest.h>

#include "accessibility.h"
#include "widgets.h"

TEST(ProgressBarWidget, StepsWrapPastTheUpperBoundAndPositionsClamp) {
    struct Case {
        const char* name;
        int lower, upper, step, start, steps;
        int expected;
    };
    // A position equal to the upper bound stays; one past it loses the length of the range and
    // keeps the rest. With 0 to 101 and step 2, the 51st step gives 102 and so 1. With 10 to 20
    // and step 4 the bar goes 14, 18, 22 and lands on 12.
    const Case cases[] = {
        {"reaches the top exactly", 0, 100, 10, 0, 10, 100},
        {"starts over past the top", 0, 100, 10, 0, 11, 10},
        {"keeps the remainder", 0, 101, 2, 0, 51, 1},
        {"16-bit scale of a long pass", 0, 65000, 1300, 0, 51, 1300},
        {"empty range never moves", 0, 0, 1, 0, 3, 0},
        {"non-zero lower bound", 10, 20, 4, 10, 3, 12},
    };
    for (const auto& [name, lower, upper, step, start, steps, expected] : cases) {
        ProgressBarWidget bar(nullptr);
        bar.SetRange16(lower, upper);
        bar.SetStep(step);
        bar.SetPos(start);
        for (int i = 0; i < steps; ++i) bar.StepIt();
        EXPECT_EQ(bar.Pos(), expected) << name;
        EXPECT_EQ(bar.value(), upper > lower ? expected : 0) << name << " (shown)";
        // The bar reads its percent once it has moved.
        EXPECT_EQ(bar.isTextVisible(), upper > lower && expected > lower) << name;
        // The percent divides by the length of the range, so the empty range is left out. Integer
        // division drops the fraction: 1 of 101 reads 0 %.
        if (upper > lower) {
            EXPECT_EQ(bar.text().toStdString(),
                      std::to_string((expected - lower) * 100 / (upper - lower)) + " %")
                << name;
        }
    }
    ProgressBarWidget bar(nullptr);
    bar.SetRange16(0, 70000);  // bounds are 16-bit words
    // 70000 keeps its low 16 bits, 4464.
    EXPECT_EQ(bar.Upper(), 70000 & 0xFFFF);
    bar.SetRange16(0, 50);
    // SetPos stops at the nearest bound where StepIt would wrap.
    bar.SetPos(80);
    EXPECT_EQ(bar.Pos(), 50);
    bar.SetPos(-3);
    EXPECT_EQ(bar.Pos(), 0);
}

TEST(UpDownWidget, NotifiesBeforeEachStepAndNeverLeavesItsRange) {
    UpDownWidget spin(nullptr);
    spin.resize(20, 30);
    std::vector<std::pair<int, int>> seen;
    bool allow = true;
    spin.SetDeltaHandler([&](int pos, int delta) {
        seen.emplace_back(pos, delta);
        return allow;
    });
    spin.SetRange16(1, 1024);
    struct Case {
        int start;
        QToolButton* button;
        int expected;
    };
    // At either end of the range the handler still hears of the step, even though the position
    // then stays where it is.
    const Case cases[] = {
        {17, spin.UpButton(), 18},
        {17, spin.DownButton(), 16},
        {1024, spin.UpButton(), 1024},
        {1, spin.DownButton(), 1},
    };
    for (const auto& [start, button, expected] : cases) {
        spin.SetPos(start);
        seen.clear();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_EQ(seen.size(), 1u) << start;
        EXPECT_EQ(seen[0].first, start);
        EXPECT_EQ(seen[0].second, button == spin.UpButton() ? 1 : -1);
        EXPECT_EQ(spin.Pos(), expected) << start;
    }
    allow = false;
    spin.SetPos(10);
    QTest::mouseClick(spin.UpButton(), Qt::LeftButton);
    EXPECT_EQ(spin.Pos(), 10) << "a refused step does not move";

    // -5 must give 1: read as an unsigned 16-bit word it would be 65531 and end at 1024.
    const std::pair<int, int> setCases[] = {{2000, 1024}, {0, 1}, {-5, 1}, {70001, 1024}, {512, 512}};
    for (auto [set, expected] : setCases) {
        spin.SetPos(set);
        EXPECT_EQ(spin.Pos(), expected) << set;
    }
}

TEST(SortedListWidget, SortsWithoutRegardToCase) {
    SortedListWidget list(nullptr);
    for (const char* text : {"b", "A", "a2", "C", "-42", "0"}) {
        list.AddSorted(QString::fromLatin1(text));
    }
    QStringList order;
    for (int i = 0; i < list.count(); ++i) order << list.item(i)->text();
    // The entries compare as text, so the minus sign puts "-42" before "0". If case counted, "C"
    // would come before "a2".
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(), "-42 0 A a2 b C");
}

TEST(UpDownWidget, ScreenReadersSeeASpinButtonWithItsPosition) {
    // Comes before the query, because Qt makes and caches a widget's interface when it is first
    // asked for.
    InstallAccessibility();
    UpDownWidget spin(nullptr);
    spin.SetRange16(1, 1024);
    spin.SetPos(17);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&spin);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::SpinBox);
    QAccessibleValueInterface* value = accessible->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->currentValue().toInt(), 17);
    EXPECT_EQ(value->minimumValue().toInt(), 1);
    EXPECT_EQ(value->maximumValue().toInt(), 1024);
    // The interface fetched earlier must follow the widget: it reads the new, clamped position
    // without another query.
    spin.SetPos(5000);
    EXPECT_EQ(value->currentValue().toInt(), 1024);
}

TEST(StaticTextWidget, ALineOfPartsKeepsItsFirstPartsWholeWhenCut) {
    const QString line =
        QStringLiteral("Transferred 29961 of 65536 \u2013 44 %, 29.3 MB of 64.0 MB, 13.7 MB/s, 3 s left");
    const QString ellipsis(QChar(0x2026));
    struct Case {
        QString room;   // the line is as wide as this text
        QString shown;  // and shows this
    };
    const Case cases[] = {
        {line, line},
        {QStringLiteral("Transferred 29961 of 65536 \u2013 44 %, 29.3 MB of 64.0 MB, 13.7 MB/s") + ellipsis,
         QStringLiteral("Transferred 29961 of 65536 \u2013 44 %, 29.3 MB of 64.0 MB, 13.7 MB/s") + ellipsis},
        {QStringLiteral("Transferred 29961 of 65536 \u2013 44 %, 29.3 MB of 64.0 MB") + ellipsis,
         QStringLiteral("Transferred 29961 of 65536 \u2013 44 %, 29.3 MB of 64.0 MB") + ellipsis},
        // A little less room: the part that no longer fits goes whole.
        {QStringLiteral("Transferred 29961 of 65536 \u2013 44 %, 29.3 MB of 64.0"),
         QStringLiteral("Transferred 29961 of 65536 \u2013 44 %") + ellipsis},
    };
    for (const auto& [room, shown] : cases) {
        StaticTextWidget label(line, nullptr);
        label.setContentsMargins(0, 0, 0, 0);
        // The width is measured in the label's own font, so the cases do not depend on which font
        // is in use; the extra pixel leaves a margin.
        label.resize(label.fontMetrics().horizontalAdvance(room) + 1, 20);
        label.show();  // a widget not shown hears of its size only when it is
        EXPECT_EQ(label.text().toStdString(), shown.toStdString());
        EXPECT_EQ(label.accessibleName(), line) << "the whole line is what a reader hears";
        EXPECT_EQ(label.toolTip(), label.IsElided() ? line : QString());
    }
    // Without parts, or with a first part too long for the line: cut in the middle.
    const QString words = QStringLiteral("Attempting to Connect to \"a-very-long-host-name.example.org\"...");
    StaticTextWidget label(words, nullptr);
    // Half the width forces a cut; with no part to drop whole, both the start and the end of the
    // text must survive.
    label.resize(label.fontMetrics().horizontalAdvance(words) / 2, 20);
    label.show();
    ASSERT_TRUE(label.IsElided());
    EXPECT_TRUE(label.text().startsWith(QStringLiteral("Attempting"))) << label.text().toStdString();
    EXPECT_TRUE(label.text().endsWith(QStringLiteral("...\"")) ||
                label.text().endsWith(QStringLiteral("org\"...")))
        << label.text().toStdString();
}
