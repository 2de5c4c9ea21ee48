from src.wave.samplewaver import SampleWaver
