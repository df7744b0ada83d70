package fakeboard.scenario;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import org.yaml.snakeyaml.LoaderOptions;
import org.yaml.snakeyaml.composer.Composer;
import org.yaml.snakeyaml.error.Mark;
import org.yaml.snakeyaml.error.MarkedYAMLException;
import org.yaml.snakeyaml.error.YAMLException;
import org.yaml.snakeyaml.events.AliasEvent;
import org.yaml.snakeyaml.events.CollectionEndEvent;
import org.yaml.snakeyaml.events.CollectionStartEvent;
import org.yaml.snakeyaml.events.Event;
import org.yaml.snakeyaml.events.ScalarEvent;
import org.yaml.snakeyaml.nodes.Node;
import org.yaml.snakeyaml.parser.Parser;
import org.yaml.snakeyaml.parser.ParserImpl;
import org.yaml.snakeyaml.reader.StreamReader;
import org.yaml.snakeyaml.resolver.Resolver;

/**
 * A scenario file's YAML, loaded safely: read up to MAX_BYTES, decoded as
 * UTF-8 that must be whole, and composed into nodes, never constructed,
 * so no document builds an object of any class; its nesting, its aliases
 * of collections and the text its aliases make are counted as the
 * parser's events come, so that each limit is refused at its line.
 */
final class SafeYaml {
    /** Larger files are refused before they are parsed. */
    static final int MAX_BYTES = 1 << 20;
    /** Sequences and mappings within each other; a scenario needs four. */
    static final int MAX_DEPTH = 16;
    /** Aliases of a sequence or mapping: a few reused call patterns, never a bomb. */
    static final int MAX_ALIASES = 16;
    /** Characters of text a file may make, its aliases expanded: no more than its size allows without them. */
    static final long MAX_TEXT = MAX_BYTES;

    private SafeYaml() {
    }

    /** The nodes of the file at path (as given, for the messages); null for a file without any. */
    static Node load(String path) throws NotAScenario {
        byte[] bytes;
        try (InputStream in = Files.newInputStream(Path.of(path))) {
            bytes = in.readNBytes(MAX_BYTES + 1);
        } catch (NoSuchFileException e) {
            throw new NotAScenario(path, 0, "no such file");
        } catch (AccessDeniedException e) {
            throw new NotAScenario(path, 0, "permission denied");
        } catch (IOException | java.nio.file.InvalidPathException e) {
            throw new NotAScenario(path, 0, "cannot read it: " + e.getMessage());
        }
        if (bytes.length > MAX_BYTES)
            throw new NotAScenario(path, lineAt(bytes, MAX_BYTES),
                    "the file is larger than 1 MiB; a scenario is read up to that");
        return compose(path, bytes);
    }

    /** The line, from 1, of the byte at offset. */
    private static int lineAt(byte[] b, int offset) {
        int line = 1;
        for (int i = 0; i < offset && i < b.length; i++)
            if (b[i] == '\n')
                line++;
        return line;
    }

    private static Node compose(String file, byte[] bytes) throws NotAScenario {
        String text;
        CharsetDecoder utf8 = StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT).onUnmappableCharacter(CodingErrorAction.REPORT);
        ByteBuffer in = ByteBuffer.wrap(bytes);
        CharBuffer out = CharBuffer.allocate(bytes.length);
        if (utf8.decode(in, out, true).isError())
            throw new NotAScenario(file, lineAt(bytes, in.position()), "not UTF-8 text");
        out.flip();
        text = out.toString();
        Node root;
        try {
            LoaderOptions o = new LoaderOptions();
            o.setCodePointLimit(MAX_BYTES);
            o.setMaxAliasesForCollections(MAX_ALIASES);
            o.setNestingDepthLimit(MAX_DEPTH + 1);
            o.setAllowRecursiveKeys(false);
            Parser watched = new Watched(new ParserImpl(new StreamReader(text), o));
            root = new Composer(watched, new Resolver(), o).getSingleNode();
        } catch (Limit e) {
            throw new NotAScenario(file, e.mark.getLine() + 1, e.getMessage());
        } catch (MarkedYAMLException e) {
            Mark m = e.getProblemMark() != null ? e.getProblemMark() : e.getContextMark();
            String why = e.getProblem() != null ? e.getProblem() : e.getContext();
            throw new NotAScenario(file, m == null ? 1 : m.getLine() + 1, "not YAML: " + why);
        } catch (YAMLException e) {
            throw new NotAScenario(file, 1, "not YAML: " + e.getMessage());
        }
        return root;
    }

    /** A limit the parser's events passed, where. */
    private static final class Limit extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final transient Mark mark;

        Limit(Mark mark, String why) {
            super(why);
            this.mark = mark;
        }
    }

    /**
     * The parser's events, with the nesting depth, the aliases of
     * collections and the text the file makes counted as they come, so
     * that a limit is refused at its line (the composer's own limits say no
     * line), an alias inside the collection it names makes no loop, and
     * aliases of text cannot multiply a small file.
     */
    private static final class Watched implements Parser {
        private final Parser parser;
        /** The open collections' anchors ("" for none) and the text made before each began. */
        private final ArrayDeque<String> open = new ArrayDeque<>();
        private final ArrayDeque<Long> began = new ArrayDeque<>();
        private final Set<String> collections = new HashSet<>();
        /** The text each anchor's node makes, its own aliases expanded. */
        private final Map<String, Long> made = new HashMap<>();
        private int aliases;
        /** The text the file has made so far, each alias counted as the text it names. */
        private long text;

        Watched(Parser parser) {
            this.parser = parser;
        }

        @Override
        public boolean checkEvent(Event.ID id) {
            return parser.checkEvent(id);
        }

        @Override
        public Event peekEvent() {
            return parser.peekEvent();
        }

        @Override
        public Event getEvent() {
            Event e = parser.getEvent();
            if (e instanceof CollectionStartEvent c) {
                if (open.size() == MAX_DEPTH)
                    throw new Limit(e.getStartMark(), "nested deeper than " + MAX_DEPTH + " levels");
                String anchor = c.getAnchor();
                open.push(anchor == null ? "" : anchor);
                began.push(text);
                if (anchor != null)
                    collections.add(anchor);
            } else if (e instanceof CollectionEndEvent) {
                String anchor = open.pop();
                long start = began.pop();
                if (!anchor.isEmpty())
                    made.put(anchor, text - start);
            } else if (e instanceof AliasEvent a) {
                if (collections.contains(a.getAnchor())) {
                    if (open.contains(a.getAnchor()))
                        throw new Limit(e.getStartMark(), "the alias *" + a.getAnchor() + " is inside what it names");
                    if (++aliases > MAX_ALIASES)
                        throw new Limit(e.getStartMark(), "more than " + MAX_ALIASES
                                + " aliases of sequences or mappings");
                }
                made(e, made.getOrDefault(a.getAnchor(), 0L));
            } else if (e instanceof ScalarEvent s) {
                made(e, s.getValue().length());
                if (s.getAnchor() != null) {
                    collections.remove(s.getAnchor());  // a scalar's anchor now
                    made.put(s.getAnchor(), (long) s.getValue().length());
                }
            }
            return e;
        }

        private void made(Event e, long chars) {
            text += chars;
            if (text > MAX_TEXT)
                throw new Limit(e.getStartMark(), "the file makes more than 1 Mi characters of text, each alias"
                        + " counted as the text it names");
        }
    }
}
