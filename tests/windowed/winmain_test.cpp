/*
 * Builds a Qt Test program around a class without test slots.
 */
#include <QTest>
class WinMainTest : public QObject { Q_OBJECT };
QTEST_MAIN(WinMainTest)
#include "winmain_test.moc"
