/*
 * Builds a Qt Test program whose class declares no test slots.
 */
#include <QTest>
class PlatformTest : public QObject { Q_OBJECT };
QTEST_MAIN(PlatformTest)
#include "platform_test.moc"
