import com.torvane.corelamp.CoreLampActivity;

/** Lights the LEDs with the byte given, then ends at once: by System.exit, or with "return" by returning from main. */
public class LastWrite {
    public static void main(String[] args) {
        new CoreLampActivity().LEDControl(Integer.decode(args[0]));
        if (args.length < 2 || !args[1].equals("return"))
            System.exit(0);
    }
}
