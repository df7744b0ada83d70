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
 * the case's output. Whatever a program or a file put in a name or a
 * message, the report holds only characters XML 1.0 allows.
 */
public final class JUnitReport {
    private JUnitReport() {}

    /** One scenario's outcome: its lines, and the failure's message or null. */
    public record Case(Scenario scenario, double seconds, List<String> lines, String failure) {}

    /** Writes the report to out, which stays open. */
    public static void write(OutputStream out, String suite, Instant started, List<Case> cases)
            throws IOException {
        int failures = 0;
        double seconds = 0;
        for (Case c : cases) {
            failures += c.failure() == null ? 0 : 1;
            seconds += c.seconds();
        }
        try {
            XMLStreamWriter x = XMLOutputFactory.newInstance().createXMLStreamWriter(out, "UTF-8");
            x.writeStartDocument("UTF-8", "1.0");
            x.writeCharacters("\n");
            x.writeStartElement("testsuites");
            counts(x, cases.size(), failures, seconds);
            x.writeCharacters("\n  ");
            x.writeStartElement("testsuite");
            x.writeAttribute("name", suite);
            counts(x, cases.size(), failures, seconds);
            x.writeAttribute("skipped", "0");
            x.writeAttribute("timestamp", started.truncatedTo(ChronoUnit.SECONDS).toString().replace("Z", ""));
            for (Case c : cases) {
                x.writeCharacters("\n    ");
                x.writeStartElement("testcase");
                x.writeAttribute("name", Escaped.forXml(c.scenario().name()));
                x.writeAttribute("classname", Escaped.forXml(className(c.scenario().file())));
                x.writeAttribute("file", Escaped.forXml(c.scenario().file()));
                x.writeAttribute("time", time(c.seconds()));
                if (c.failure() != null) {
                    x.writeCharacters("\n      ");
                    x.writeStartElement("failure");
                    // Its first line: attributes keep no line breaks.
                    x.writeAttribute("message", Escaped.forXml(c.failure().lines().findFirst().orElse("")));
                    x.writeAttribute("type", "step failed");
                    x.writeCharacters(Escaped.forXml(c.failure()));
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

    private static void counts(XMLStreamWriter x, int tests, int failures, double seconds)
            throws XMLStreamException {
        x.writeAttribute("tests", String.valueOf(tests));
        x.writeAttribute("failures", String.valueOf(failures));
        x.writeAttribute("errors", "0");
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
