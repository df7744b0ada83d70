package fakeboard.scenario;

import java.io.IOException;
import java.io.OutputStream;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.List;
import java.util.Locale;
import javax.xml.stream.XMLOutputFactory;
import javax.xml.stream.XMLStreamException;
import javax.xml.stream.XMLStreamWriter;

/**
 * A run's scenarios as a JUnit XML report, the form CI servers read: one
 * test suite, a test case per scenario, the failing step's message as its
 * failure (its first line the failure's message), and every step's line as
 * the case's output. A scenario that could not run to its end is an error
 * (a file that does not load, a run stopped while it ran) or skipped (not
 * run at all). Whatever a program or a file put in a name or a message,
 * the report holds only characters XML 1.0 allows.
 */
public final class JUnitReport {
    private JUnitReport() {}

    /** How a scenario ended. */
    public enum Result {
        PASSED, FAILED, ERROR, SKIPPED
    }

    /**
     * One scenario's outcome: its lines, and the failure's (error's, why
     * it was skipped) message or null.
     */
    public record Case(String name, String file, double seconds, List<String> lines, Result result,
            String message) {
        /** A scenario that ran: passed when failure is null. */
        public static Case ran(Scenario s, double seconds, List<String> lines, String failure) {
            return new Case(s.name(), s.file(), seconds, lines, failure == null ? Result.PASSED : Result.FAILED,
                    failure);
        }
    }

    /** Writes the report to out, which stays open. */
    public static void write(OutputStream out, String suite, Instant started, List<Case> cases)
            throws IOException {
        int[] counted = new int[Result.values().length];
        double seconds = 0;
        for (Case c : cases) {
            counted[c.result().ordinal()]++;
            seconds += c.seconds();
        }
        try {
            XMLStreamWriter x = XMLOutputFactory.newInstance().createXMLStreamWriter(out, "UTF-8");
            x.writeStartDocument("UTF-8", "1.0");
            x.writeCharacters("\n");
            x.writeStartElement("testsuites");
            counts(x, cases.size(), counted, seconds);
            x.writeCharacters("\n  ");
            x.writeStartElement("testsuite");
            x.writeAttribute("name", suite);
            counts(x, cases.size(), counted, seconds);
            x.writeAttribute("timestamp", started.truncatedTo(ChronoUnit.SECONDS).toString().replace("Z", ""));
            for (Case c : cases) {
                x.writeCharacters("\n    ");
                x.writeStartElement("testcase");
                x.writeAttribute("name", Escaped.forXml(c.name()));
                x.writeAttribute("classname", Escaped.forXml(className(c.file())));
                x.writeAttribute("file", Escaped.forXml(c.file()));
                x.writeAttribute("time", time(c.seconds()));
                if (c.result() != Result.PASSED) {
                    x.writeCharacters("\n      ");
                    x.writeStartElement(c.result() == Result.FAILED ? "failure"
                            : c.result() == Result.ERROR ? "error" : "skipped");
                    // Its first line: attributes keep no line breaks.
                    String m = c.message() == null ? "" : c.message();
                    x.writeAttribute("message", Escaped.forXml(m.lines().findFirst().orElse("")));
                    if (c.result() != Result.SKIPPED) {
                        x.writeAttribute("type", c.result() == Result.FAILED ? "step failed" : "not ended");
                        x.writeCharacters(Escaped.forXml(m));
                    }
                    x.writeEndElement();
                }
                x.writeCharacters("\n      ");
                x.writeStartElement("system-out");
                x.writeCharacters(Escaped.forXml(String.join("\n", c.lines())) + "\n");
                x.writeEndElement();
                x.writeCharacters("\n    ");
                x.writeEndElement();
            }
            x.writeCharacters("\n  ");
            x.writeEndElement();
            x.writeCharacters("\n");
            x.writeEndElement();
            x.writeCharacters("\n");
            x.writeEndDocument();
            x.close();
        } catch (XMLStreamException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    private static void counts(XMLStreamWriter x, int tests, int[] counted, double seconds)
            throws XMLStreamException {
        x.writeAttribute("tests", String.valueOf(tests));
        x.writeAttribute("failures", String.valueOf(counted[Result.FAILED.ordinal()]));
        x.writeAttribute("errors", String.valueOf(counted[Result.ERROR.ordinal()]));
        x.writeAttribute("skipped", String.valueOf(counted[Result.SKIPPED.ordinal()]));
        x.writeAttribute("time", time(seconds));
    }

    private static String time(double s) {
        return String.format(Locale.ROOT, "%.3f", s);
    }

    /** The file as the class CI servers group by: examples/hello.yaml is examples.hello. */
    static String className(String file) {
        String c = file.replaceFirst("\\.ya?ml$", "").replaceAll("^[./]+", "").replace('/', '.');
        return c.isEmpty() ? "scenario" : c;
    }
}
